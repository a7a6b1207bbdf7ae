// operations.cpp: turns a CimCall into the provider's records, makes the
// round trip of core and maps the outcome to an answer. The provider's
// refusals come back as the exception the round trip took.
#include "operations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <iterator>
#include <memory>
#include <sstream>
#include <unordered_set>

#include "cimResponse.h"
#include "cimapiPtrs.h"
#include "grantScope.h"
#include "homeDirContract.h"
#include "http.h"
#include "ownerByName.h"
#include "recordTexts.h"
#include "requestChecks.h"
#include "roundTrip.h"

namespace cimxml {
namespace {

using cimom::CallAnswer;
using cimom::CallRecords;
using cimom::ExceptionInfo;
using cimom::Operation;
using contract::kManageRight;
using contract::kReadRight;

constexpr unsigned statusSet(std::initializer_list<int> statuses) {
    unsigned set = 0;
    for (int s : statuses) set |= 1u << s;
    return set;
}

// What every operation may answer.
constexpr unsigned kAnyOperation =
    statusSet({CIM_ERR_FAILED, CIM_ERR_ACCESS_DENIED, CIM_ERR_INVALID_NAMESPACE, CIM_ERR_INVALID_PARAMETER});

class Call;

// One intrinsic method: what runs it, the parameters it takes (separated by
// spaces) and the statuses it may answer beyond kAnyOperation.
struct MethodRow {
    const char *name;
    void (Call::*run)();
    const char *parameters;
    unsigned statuses;
};

// A method call on an instance or a class: the class declares no methods
// and the provider refuses every call.
constexpr unsigned kExtrinsicStatuses =
    statusSet({CIM_ERR_NOT_SUPPORTED, CIM_ERR_NOT_FOUND, CIM_ERR_METHOD_NOT_AVAILABLE, CIM_ERR_METHOD_NOT_FOUND});
// A method nobody serves.
constexpr unsigned kUnknownStatuses = statusSet({CIM_ERR_NOT_SUPPORTED, CIM_ERR_FAILED});

// A request that cannot reach the provider: status and description.
struct Refusal {
    int status = 0;
    std::string description;
    explicit operator bool() const noexcept { return status != 0; }
};

using http::sameText;

// Names seen so far, without regard to letter case; a set, so that a
// request naming thousands costs no more than a look-up each.
class NameSet {
public:
    // False when the name was seen before.
    bool insert(std::string name) {
        for (char &c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        return names_.insert(std::move(name)).second;
    }

private:
    std::unordered_set<std::string> names_;
};

// The path the provider acts on, trimmed as it trims one.
std::string trimmedPath(const std::string &text) { return std::string(contract::trimmedText(text)); }

// The provider would take a relative path from the server's working
// directory, and act on a padded one trimmed: the path rule of the request
// checks, for keys too.
Refusal checkPath(const std::string &property, const std::optional<std::string> &value) {
    if (!value) return {};
    if (std::optional<cimom::RequestFault> fault = cimom::checkPath(property, *value))
        return {CIM_ERR_INVALID_PARAMETER, fault->fault == cimom::Fault::spaced
                                               ? fault->reason()
                                               : fault->property + " must be an absolute path: " + *value};
    return {};
}

// Whether nothing at all is at the path: not even a dangling link.
bool nothingAt(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

class Call {
public:
    Call(const OperationContext &ctx, const CimCall &call)
        : ctx_(ctx), call_(call), ours_(sameText(call.className, ctx.classDef.name)),
          response_(call.messageId, call.method, call.intrinsic) {}

    OperationAnswer run();
    // The row of an intrinsic method, or null.
    static const MethodRow *findMethod(const std::string &name);

private:
    static const MethodRow kIntrinsicMethods[];

    void getInstance();
    void createInstance();
    void modifyInstance();
    void deleteInstance();
    void getProperty();
    void setProperty();
    void enumerate(bool names);
    void execQuery();
    void invokeMethod();
    void getClass();
    void listClasses(bool names);
    void enumerateClasses() { listClasses(false); }
    void enumerateClassNames() { listClasses(true); }
    void enumerateInstances() { enumerate(false); }
    void enumerateInstanceNames() { enumerate(true); }

    bool parametersKnown(const MethodRow &row);
    bool flagsAreBooleans();
    bool flag(const std::optional<std::string> &text, const char *name, bool byDefault, bool *out);
    bool authorized(const char *right, Operation op, const CCIMObjectPath *path,
                    const CCIMInstance *inst = nullptr);
    CallAnswer roundTrip(Operation op, const CallRecords &records) const {
        return cimom::roundTrip(ctx_.provider, op, records);
    }
    void fail(const std::optional<ExceptionInfo> &ex, const char *fallback);
    Refusal valueText(const std::string &name, const NamedValue &v, int *type,
                      std::optional<std::string> *text) const;
    Refusal makePath(const std::string &className, const ObjectName *name, ObjectPathPtr *out) const;
    Refusal makeInstance(const ObjectValue &value, InstancePtr *out) const;
    Refusal checkRequest(Operation op, const ObjectValue &instance) const;
    Refusal ownedInstance(ObjectValue *out) const;
    bool refuse(const Refusal &r) {
        if (r) refuse(r.status, r.description);
        return bool(r);
    }
    // Every error of the answer passes here, so none is outside the method's list.
    void refuse(int status, const std::string &description) {
        response_.error(answerableStatus(call_.method, call_.intrinsic, status), description);
    }
    OperationAnswer answer() const {
        return {response_.text(), response_.errorCode(), response_.errorDescription()};
    }

    const OperationContext &ctx_;
    const CimCall &call_;
    bool ours_; // the call names the class the definitions describe
    Response response_;
};

const MethodRow Call::kIntrinsicMethods[] = {
    {"GetClass", &Call::getClass, "ClassName LocalOnly IncludeQualifiers IncludeClassOrigin PropertyList",
     statusSet({CIM_ERR_NOT_FOUND})},
    {"EnumerateClasses", &Call::enumerateClasses,
     "ClassName DeepInheritance LocalOnly IncludeQualifiers IncludeClassOrigin",
     statusSet({CIM_ERR_NOT_SUPPORTED, CIM_ERR_INVALID_CLASS})},
    {"EnumerateClassNames", &Call::enumerateClassNames, "ClassName DeepInheritance",
     statusSet({CIM_ERR_NOT_SUPPORTED, CIM_ERR_INVALID_CLASS})},
    {"GetInstance", &Call::getInstance, "InstanceName LocalOnly IncludeQualifiers IncludeClassOrigin PropertyList",
     statusSet({CIM_ERR_INVALID_CLASS, CIM_ERR_NOT_FOUND})},
    {"CreateInstance", &Call::createInstance, "NewInstance",
     statusSet({CIM_ERR_NOT_SUPPORTED, CIM_ERR_INVALID_CLASS, CIM_ERR_ALREADY_EXISTS})},
    {"ModifyInstance", &Call::modifyInstance, "ModifiedInstance IncludeQualifiers PropertyList",
     statusSet({CIM_ERR_NOT_SUPPORTED, CIM_ERR_INVALID_CLASS, CIM_ERR_NOT_FOUND})},
    {"DeleteInstance", &Call::deleteInstance, "InstanceName",
     statusSet({CIM_ERR_NOT_SUPPORTED, CIM_ERR_INVALID_CLASS, CIM_ERR_NOT_FOUND})},
    {"EnumerateInstances", &Call::enumerateInstances,
     "ClassName LocalOnly DeepInheritance IncludeQualifiers IncludeClassOrigin PropertyList",
     statusSet({CIM_ERR_NOT_SUPPORTED, CIM_ERR_INVALID_CLASS})},
    {"EnumerateInstanceNames", &Call::enumerateInstanceNames, "ClassName",
     statusSet({CIM_ERR_NOT_SUPPORTED, CIM_ERR_INVALID_CLASS})},
    {"ExecQuery", &Call::execQuery, "QueryLanguage Query",
     statusSet({CIM_ERR_NOT_SUPPORTED, CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED, CIM_ERR_INVALID_QUERY})},
    {"GetProperty", &Call::getProperty, "InstanceName PropertyName",
     statusSet({CIM_ERR_INVALID_CLASS, CIM_ERR_NOT_FOUND, CIM_ERR_NO_SUCH_PROPERTY})},
    {"SetProperty", &Call::setProperty, "InstanceName PropertyName NewValue",
     statusSet({CIM_ERR_NOT_SUPPORTED, CIM_ERR_INVALID_CLASS, CIM_ERR_NOT_FOUND, CIM_ERR_NO_SUCH_PROPERTY,
                CIM_ERR_TYPE_MISMATCH})},
};

const MethodRow *Call::findMethod(const std::string &name) {
    for (const auto &m : kIntrinsicMethods)
        if (name == m.name) return &m;
    return nullptr;
}

OperationAnswer Call::run() {
    const MethodRow *row = call_.intrinsic ? findMethod(call_.method) : nullptr;
    if (!sameText(call_.nameSpace, ctx_.nameSpace)) {
        refuse(CIM_ERR_INVALID_NAMESPACE, "Namespace " + call_.nameSpace + " not found");
    } else if (!call_.intrinsic) {
        invokeMethod();
    } else if (!row) {
        refuse(CIM_ERR_NOT_SUPPORTED, "Operation " + call_.method + " is not supported");
    } else if (parametersKnown(*row) && flagsAreBooleans()) {
        (this->*row->run)();
    }
    return answer();
}

// A parameter the method does not take, or one given twice, is refused
// rather than ignored: the client would otherwise believe it was honoured.
bool Call::parametersKnown(const MethodRow &row) {
    const auto &names = call_.parameterNames;
    for (size_t i = 0; i < names.size(); ++i) {
        bool found = false;
        for (std::string_view known = row.parameters; !found && !known.empty();) {
            size_t space = std::min(known.find(' '), known.size());
            found = known.substr(0, space) == names[i];
            known.remove_prefix(std::min(space + 1, known.size()));
        }
        if (!found) {
            refuse(CIM_ERR_INVALID_PARAMETER, call_.method + " takes no parameter " + names[i]);
            return false;
        }
        for (size_t j = 0; j < i; ++j)
            if (names[j] == names[i]) {
                refuse(CIM_ERR_INVALID_PARAMETER, "Parameter " + names[i] + " is given twice");
                return false;
            }
    }
    return true;
}

// Every boolean parameter given, whether the method acts on it or not,
// must be TRUE or FALSE.
bool Call::flagsAreBooleans() {
    bool ignored;
    for (const auto &f : kFlagParameters)
        if (!flag(call_.*f.field, f.name, false, &ignored)) return false;
    return true;
}

// A boolean parameter: TRUE or FALSE in any letter case, the default when
// absent or NULL.
bool Call::flag(const std::optional<std::string> &text, const char *name, bool byDefault, bool *out) {
    if (!text) {
        *out = byDefault;
    } else if (sameText(*text, "true") || sameText(*text, "false")) {
        *out = sameText(*text, "true");
    } else {
        refuse(CIM_ERR_INVALID_PARAMETER, std::string(name) + " takes TRUE or FALSE");
        return false;
    }
    return true;
}

// The provider's exception as the answer: its failure mapped, its text as
// the description, and the function that reported it in a marked part at
// the end; without an exception, a plain failure.
void Call::fail(const std::optional<ExceptionInfo> &ex, const char *fallback) {
    if (!ex) {
        refuse(CIM_ERR_FAILED, fallback);
        return;
    }
    std::string description = ex->text;
    if (!ex->function.empty()) description += " [provider function: " + ex->function + "]";
    refuse(cimStatusForFailure(ex->code, ex->text), description);
}

// A client's value as the provider's text: booleans become "1" or "0".
Refusal Call::valueText(const std::string &name, const NamedValue &v, int *type,
                        std::optional<std::string> *text) const {
    const PropertyDef *def = ours_ ? ctx_.classDef.find(name) : nullptr;
    if (ours_ && !def) return {CIM_ERR_NO_SUCH_PROPERTY, "No such property: " + name};
    std::string typeName = def ? cimTypeName(def->type) : (v.type.empty() ? "string" : v.type);
    if (!v.type.empty() && !sameText(v.type, typeName))
        return {CIM_ERR_TYPE_MISMATCH, "Property " + name + " is of type " + typeName};
    if (ours_)
        if (Refusal r = checkPath(name, v.value)) return r;
    bool boolean = sameText(typeName, "boolean");
    *type = boolean ? CIM_TYPE_BOOLEAN : CIM_TYPE_STRING;
    *text = v.value;
    if (!boolean || !v.value) return {};
    if (sameText(*v.value, "true")) {
        *text = "1";
    } else if (sameText(*v.value, "false")) {
        *text = "0";
    } else {
        return {CIM_ERR_INVALID_PARAMETER, "Property " + name + " takes TRUE or FALSE"};
    }
    return {};
}

// A path of a class not served carries no keys: the provider refuses it
// by its class, and a client's thousands of keys cost nothing. A key given
// twice, in any letter case, would leave the provider, the audit and the
// checks each free to take another.
Refusal Call::makePath(const std::string &className, const ObjectName *name, ObjectPathPtr *out) const {
    ObjectPathPtr path(cim_createObjectPath(className.c_str(), ctx_.nameSpace.c_str()));
    if (!path) return {CIM_ERR_FAILED, "Out of memory"};
    NameSet given;
    for (const auto &key : name && ours_ ? name->keys : std::vector<NamedValue>{}) {
        if (!given.insert(key.name)) return {CIM_ERR_INVALID_PARAMETER, "Key " + key.name + " is given twice"};
        int type = CIM_TYPE_STRING;
        std::optional<std::string> text;
        NamedValue untyped{key.name, "", key.value}; // VALUETYPE says "string" for every text
        if (Refusal r = valueText(key.name, untyped, &type, &text)) return r;
        PropertyPtr prop(cim_createProperty(key.name.c_str(), type, text ? text->c_str() : nullptr, nullptr, 1));
        if (!prop || !cim_addKey(path.get(), prop.get())) return {CIM_ERR_FAILED, "Out of memory"};
        (void)prop.release(); // the path owns it now
    }
    *out = std::move(path);
    return {};
}

Refusal Call::makeInstance(const ObjectValue &value, InstancePtr *out) const {
    InstancePtr inst(cim_createInstance(value.className.c_str()));
    if (!inst) return {CIM_ERR_FAILED, "Out of memory"};
    NameSet given;
    for (const NamedValue &p : value.properties) {
        if (!given.insert(p.name)) return {CIM_ERR_INVALID_PARAMETER, "Property " + p.name + " given twice"};
        int type = CIM_TYPE_STRING;
        std::optional<std::string> text;
        if (Refusal r = valueText(p.name, p, &type, &text)) return r;
        const PropertyDef *def = ctx_.classDef.find(p.name);
        PropertyPtr prop(cim_createProperty(p.name.c_str(), type, text ? text->c_str() : nullptr, nullptr,
                                            ours_ && def && def->key));
        if (!prop || !cim_addProperty(inst.get(), prop.get())) return {CIM_ERR_FAILED, "Out of memory"};
        (void)prop.release(); // the instance owns it now
    }
    *out = std::move(inst);
    return {};
}

// The request checks every front end makes. What the provider refuses
// itself it answers with its own exception; the rest it would carry out
// wrongly (a home given to a uid or group nobody has), so it is refused here.
Refusal Call::checkRequest(Operation op, const ObjectValue &instance) const {
    if (!ours_) return {};
    std::vector<cimom::PropertyValue> props;
    for (const NamedValue &p : instance.properties) props.push_back({p.name, CIM_TYPE_STRING, p.value});
    std::optional<cimom::RequestFault> fault = cimom::checkRequest(op, props);
    if (!fault || fault->providerRefuses()) return {};
    return {CIM_ERR_INVALID_PARAMETER, fault->reason()};
}

// The instance sent, with the owner it names by the account's name alone
// taken from this host's accounts.
Refusal Call::ownedInstance(ObjectValue *out) const {
    *out = *call_.instance;
    std::optional<std::string> why = ours_ ? fillOwnerByName(&out->properties) : std::nullopt;
    return why ? Refusal{CIM_ERR_INVALID_PARAMETER, *why} : Refusal{};
}

// The provider checks the same right and records nothing when it refuses,
// so asking first is the one way to answer "access denied"; a scoped grant
// must reach every path the request acts on, which the provider knows not.
// A right the front end found held everywhere reaches them all.
bool Call::authorized(const char *right, Operation op, const CCIMObjectPath *path, const CCIMInstance *inst) {
    const bool held = call_.heldRight && std::string_view(call_.heldRight) == right;
    if (!held && !cim_checkRights(call_.className.c_str(), right, nullptr)) {
        refuse(CIM_ERR_ACCESS_DENIED, std::string("Access denied: this operation needs the right ") + right);
        return false;
    }
    if (held && call_.heldEverywhere) return true;
    auto outside = ours_ ? cimom::outsideGrant(call_.className, right, cimom::requestPaths(op, path, inst)) : std::nullopt;
    if (outside) refuse(CIM_ERR_ACCESS_DENIED, "Access denied: " + *outside);
    return !outside;
}

void Call::getInstance() {
    ObjectPathPtr path;
    if (!call_.instanceName) return refuse(CIM_ERR_INVALID_PARAMETER, "InstanceName is missing");
    if (refuse(makePath(call_.className, &*call_.instanceName, &path)) ||
        !authorized(kReadRight, Operation::getInstance, path.get()))
        return;
    CallAnswer answer = roundTrip(Operation::getInstance, {path.get()});
    if (!answer.succeeded) return fail(answer.exception, "The provider returned no instance");
    // The answer names the instance asked for: its keys are the path's.
    std::vector<PropertyText> texts = textsOf(answer.instance.get());
    for (PropertyText &t : texts)
        for (const NamedValue &key : call_.instanceName->keys)
            if (const PropertyDef *def = ctx_.classDef.find(t.name); def && def->key && sameText(key.name, t.name))
                t.value = key.value;
    appendInstance(response_.returnValue(), ctx_.classDef, texts, call_.propertyList ? &*call_.propertyList : nullptr);
}

void Call::createInstance() {
    InstancePtr inst;
    ObjectPathPtr path;
    ObjectValue sent;
    if (!call_.instance) return refuse(CIM_ERR_INVALID_PARAMETER, "NewInstance is missing");
    if (refuse(ownedInstance(&sent)) || refuse(makeInstance(sent, &inst))) return;
    ObjectName keys{call_.className, {}};
    for (const auto &p : sent.properties)
        if (const PropertyDef *def = ctx_.classDef.find(p.name); def && def->key) keys.keys.push_back(p);
    if (refuse(makePath(call_.className, &keys, &path)) || !authorized(kManageRight, Operation::createInstance, path.get(), inst.get()) ||
        refuse(checkRequest(Operation::createInstance, sent)))
        return;
    CallAnswer answer = roundTrip(Operation::createInstance, {path.get(), inst.get()});
    if (!answer.succeeded) return fail(answer.exception, "");
    appendInstanceName(response_.returnValue(), ctx_.classDef,
                       answer.created ? textsOf(answer.created.get()) : textsOf(sent));
}

void Call::modifyInstance() {
    InstancePtr inst;
    ObjectPathPtr path;
    if (!call_.instance || !call_.instanceName)
        return refuse(CIM_ERR_INVALID_PARAMETER, "ModifiedInstance is missing");
    // The provider changes the directory as a whole; changing only the
    // listed properties is beyond it, and pretending would mislead.
    if (call_.propertyList)
        return refuse(CIM_ERR_NOT_SUPPORTED, "ModifyInstance changes every property: a PropertyList is not supported");
    ObjectValue sent;
    if (refuse(ownedInstance(&sent)) || refuse(makeInstance(sent, &inst)) ||
        refuse(makePath(call_.className, &*call_.instanceName, &path)))
        return;
    if (auto differ = ours_ ? cimom::namesDiffer(path.get(), inst.get()) : std::nullopt)
        return refuse(CIM_ERR_INVALID_PARAMETER, *differ);
    if (!authorized(kManageRight, Operation::setInstance, path.get(), inst.get()) ||
        refuse(checkRequest(Operation::setInstance, sent)))
        return;
    CallAnswer answer = roundTrip(Operation::setInstance, {path.get(), inst.get()});
    if (!answer.succeeded) fail(answer.exception, "The provider refused the change");
}

void Call::deleteInstance() {
    ObjectPathPtr path;
    if (!call_.instanceName) return refuse(CIM_ERR_INVALID_PARAMETER, "InstanceName is missing");
    if (refuse(makePath(call_.className, &*call_.instanceName, &path)) ||
        !authorized(kManageRight, Operation::deleteInstance, path.get()))
        return;
    CallAnswer answer = roundTrip(Operation::deleteInstance, {path.get()});
    if (answer.succeeded) return;
    // The provider refuses a path that is not there without saying why.
    const NamedValue *name = nullptr;
    for (const auto &key : call_.instanceName->keys)
        if (sameText(key.name, "Name")) name = &key;
    if (!answer.exception && ours_ && name && name->value && nothingAt(trimmedPath(*name->value)))
        return refuse(CIM_ERR_NOT_FOUND, "No such home directory: " + trimmedPath(*name->value));
    fail(answer.exception, "The provider refused the deletion and gave no reason");
}

void Call::getProperty() {
    ObjectPathPtr path;
    if (!call_.instanceName || !call_.propertyName)
        return refuse(CIM_ERR_INVALID_PARAMETER, "InstanceName or PropertyName is missing");
    const PropertyDef *def = ctx_.classDef.find(*call_.propertyName);
    if (ours_ && !def) return refuse(CIM_ERR_NO_SUCH_PROPERTY, "No such property: " + *call_.propertyName);
    if (refuse(makePath(call_.className, &*call_.instanceName, &path)) ||
        !authorized(kReadRight, Operation::getProperty, path.get()))
        return;
    CallRecords records{path.get()};
    records.propertyName = call_.propertyName->c_str();
    CallAnswer answer = roundTrip(Operation::getProperty, records);
    const CCIMProperty *prop = answer.property.get();
    if (!prop) {
        if (answer.exception || !def) return fail(answer.exception, "The provider returned no property");
        response_.returnValue(); // declared, but the provider keeps no value for it
        return;
    }
    if (prop->mValue)
        appendValue(response_.returnValue(), def ? def->type : CimType::String, prop->mValue);
    else
        response_.returnValue();
}

void Call::setProperty() {
    ObjectPathPtr path;
    if (!call_.instanceName || !call_.propertyName)
        return refuse(CIM_ERR_INVALID_PARAMETER, "InstanceName or PropertyName is missing");
    int type = CIM_TYPE_STRING;
    std::optional<std::string> text;
    NamedValue given{*call_.propertyName, "", call_.newValue};
    if (refuse(valueText(given.name, given, &type, &text)) ||
        refuse(makePath(call_.className, &*call_.instanceName, &path)))
        return;
    PropertyPtr prop(cim_createProperty(given.name.c_str(), type, text ? text->c_str() : nullptr, nullptr, 0));
    if (!prop) return refuse(CIM_ERR_FAILED, "Out of memory");
    CallRecords records{path.get()};
    records.property = prop.get();
    CallAnswer answer = roundTrip(Operation::setProperty, records);
    if (!answer.succeeded) fail(answer.exception, "The provider refused the change");
}

// The provider's enumerations answer an untyped record; it refuses them
// all, and a record this front end cannot read is answered as a failure.
void Call::enumerate(bool names) {
    ObjectPathPtr path;
    if (call_.className.empty()) return refuse(CIM_ERR_INVALID_PARAMETER, "ClassName is missing");
    if (refuse(makePath(call_.className, nullptr, &path))) return;
    CallAnswer answer = roundTrip(names ? Operation::enumInstanceNames : Operation::enumInstances, {path.get()});
    if (!answer.succeeded) return fail(answer.exception, "The provider returned no enumeration");
    refuse(CIM_ERR_FAILED, "The provider's enumeration cannot be read");
}

// The class of "SELECT ... FROM class ...": the word after FROM.
std::string queryClass(const std::string &query) {
    std::istringstream words(query);
    std::string word;
    while (words >> word) {
        if (!sameText(word, "FROM") || !(words >> word)) continue;
        size_t end = 0;
        while (end < word.size() && (std::isalnum(static_cast<unsigned char>(word[end])) || word[end] == '_'))
            ++end;
        return word.substr(0, end);
    }
    return "";
}

void Call::execQuery() {
    ObjectPathPtr path;
    if (!call_.query || !call_.queryLanguage)
        return refuse(CIM_ERR_INVALID_PARAMETER, "Query or QueryLanguage is missing");
    std::string className = queryClass(*call_.query);
    if (className.empty()) return refuse(CIM_ERR_INVALID_PARAMETER, "The query names no class");
    if (refuse(makePath(className, nullptr, &path))) return;
    // The provider passes the query values through unread; none of the
    // client's texts is handed beyond the object path.
    CallAnswer answer = roundTrip(Operation::execQuery, {path.get()});
    if (!answer.succeeded) return fail(answer.exception, "The provider returned no answer");
    refuse(CIM_ERR_FAILED, "The provider's query answer cannot be read");
}

void Call::invokeMethod() {
    ObjectPathPtr path;
    const ObjectName *name = call_.instanceName ? &*call_.instanceName : nullptr;
    if (refuse(makePath(call_.className, name, &path))) return;
    CallAnswer answer = roundTrip(Operation::invokeMethod, {path.get()});
    if (!answer.succeeded) return fail(answer.exception, "The provider returned no answer");
    refuse(CIM_ERR_FAILED, "The provider's method answer cannot be read");
}

void Call::getClass() {
    bool localOnly, qualifiers, classOrigin;
    if (call_.className.empty()) return refuse(CIM_ERR_INVALID_PARAMETER, "ClassName is missing");
    if (!flag(call_.localOnly, "LocalOnly", true, &localOnly) ||
        !flag(call_.includeQualifiers, "IncludeQualifiers", true, &qualifiers) ||
        !flag(call_.includeClassOrigin, "IncludeClassOrigin", false, &classOrigin))
        return;
    if (!ours_) return refuse(CIM_ERR_NOT_FOUND, "Class " + call_.className + " not found");
    appendClass(response_.returnValue(), ctx_.classDef,
                {qualifiers, classOrigin, call_.propertyList ? &*call_.propertyList : nullptr});
}

// The namespace holds one class, with no superclass and no subclasses:
// without ClassName it is the answer, at any depth; below it there is
// nothing.
void Call::listClasses(bool names) {
    bool deep, localOnly = true, qualifiers = true, classOrigin = false;
    if (!flag(call_.deepInheritance, "DeepInheritance", false, &deep) ||
        (!names && (!flag(call_.localOnly, "LocalOnly", true, &localOnly) ||
                    !flag(call_.includeQualifiers, "IncludeQualifiers", true, &qualifiers) ||
                    !flag(call_.includeClassOrigin, "IncludeClassOrigin", false, &classOrigin))))
        return;
    if (!call_.className.empty() && !ours_)
        return refuse(CIM_ERR_INVALID_CLASS, "Class " + call_.className + " not found");
    XmlOut &value = response_.returnValue();
    if (!call_.className.empty()) return;
    if (names) {
        appendClassName(value, ctx_.classDef);
    } else {
        appendClass(value, ctx_.classDef, {qualifiers, classOrigin, nullptr});
    }
}

} // namespace

int answerableStatus(const std::string &method, bool intrinsic, int status) noexcept {
    const MethodRow *row = intrinsic ? Call::findMethod(method) : nullptr;
    unsigned allowed = !intrinsic ? kAnyOperation | kExtrinsicStatuses
                       : row      ? kAnyOperation | row->statuses
                                  : kUnknownStatuses;
    if (status > 0 && status < 32 && (allowed & (1u << status))) return status;
    bool aboutInput = status == CIM_ERR_NO_SUCH_PROPERTY || status == CIM_ERR_TYPE_MISMATCH;
    return aboutInput && (allowed & (1u << CIM_ERR_INVALID_PARAMETER)) ? CIM_ERR_INVALID_PARAMETER : CIM_ERR_FAILED;
}

OperationAnswer runOperation(const OperationContext &ctx, const CimCall &call) {
    return Call(ctx, call).run();
}

} // namespace cimxml
