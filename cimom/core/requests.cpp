// requests.cpp: builds the records of a request, calls the provider's entry
// point and turns the answer, the last exception and the captured entries
// into an Outcome. Owns every record it builds and frees each on every path.
#include "requests.h"

#include <strings.h>

#include <iterator>
#include <memory>
#include <new>

#include "recordPtrs.h"

namespace cimom {

namespace {

struct OperationRow {
    Operation operation;
    const char *title;
    const char *entryPoint;
};

constexpr OperationRow kOperations[] = {
    {Operation::enumInstances, "enumerate instances", "cp_enumInstances"},
    {Operation::enumInstanceNames, "enumerate instance names", "cp_enumInstanceNames"},
    {Operation::getInstance, "get instance", "cp_getInstance"},
    {Operation::getProperty, "get property", "cp_getProperty"},
    {Operation::createInstance, "create instance", "cp_createInstance"},
    {Operation::setInstance, "modify instance", "cp_setInstance"},
    {Operation::setProperty, "set property", "cp_setProperty"},
    {Operation::deleteInstance, "delete instance", "cp_deleteInstance"},
    {Operation::invokeMethod, "invoke method", "cp_invokeMethod"},
    {Operation::execQuery, "execute query", "cp_execQuery"},
    {Operation::authorizeFilter, "authorize filter", "cp_authorizeFilter"},
    {Operation::activateFilter, "activate filter", "cp_activateFilter"},
    {Operation::deactivateFilter, "deactivate filter", "cp_deactivateFilter"},
    {Operation::mustPoll, "must poll", "cp_mustPoll"},
};
static_assert(std::size(kOperations) == static_cast<std::size_t>(Operation::mustPoll) + 1);

const OperationRow &rowOf(Operation op) { return kOperations[static_cast<std::size_t>(op)]; }


template <typename T>
T *checked(T *record) {
    if (!record) throw std::bad_alloc();
    return record;
}

const char *valueText(const PropertyValue &p) { return p.value ? p.value->c_str() : nullptr; }

PropertyPtr makeProperty(const PropertyValue &p, int isKey) {
    return PropertyPtr(checked(cim_createProperty(p.name.c_str(), p.type, valueText(p), nullptr, isKey)));
}

ObjectPathPtr makePath(const Request &request) {
    ObjectPathPtr path(checked(cim_createObjectPath(request.className.c_str(), nullptr)));
    if (request.name) {
        PropertyPtr key = makeProperty({"Name", CIM_TYPE_STRING, request.name}, 1);
        if (!cim_addKey(path.get(), key.get())) throw std::bad_alloc();
        (void)key.release(); // the path owns it now
    }
    return path;
}

InstancePtr makeInstance(const Request &request) {
    InstancePtr inst(checked(cim_createInstance(request.className.c_str())));
    for (const PropertyValue &p : request.properties) {
        PropertyPtr prop = makeProperty(p, 0);
        if (!cim_addProperty(inst.get(), prop.get())) throw std::bad_alloc();
        (void)prop.release(); // the instance owns it now
    }
    return inst;
}

PropertyValue viewOf(const CCIMProperty &p) {
    PropertyValue v{p.mName ? p.mName : "", p.mPropertyType, std::nullopt};
    if (p.mValue) v.value = p.mValue;
    return v;
}

InstanceView viewOf(const CCIMInstance &inst) {
    InstanceView v{inst.mName ? inst.mName : "", {}};
    for (size_t i = 0; i < cim_propertyCount(&inst); ++i) {
        if (const CCIMProperty *p = cim_propertyAt(&inst, i)) v.properties.push_back(viewOf(*p));
    }
    return v;
}

std::string text(const char *s) { return s ? s : ""; }

// Records what this thread writes while a request runs.
struct CaptureScope {
    CaptureScope() { cim_captureStart(); }
    ~CaptureScope() { cim_captureStop(); }
    CaptureScope(const CaptureScope &) = delete;
    CaptureScope &operator=(const CaptureScope &) = delete;
};

std::vector<CapturedEntry> capturedEntries() {
    std::vector<CapturedEntry> out;
    for (size_t i = 0; i < cim_captureCount(); ++i) {
        const CIMCaptureEntry *e = cim_captureEntry(i);
        if (!e) continue;
        out.push_back({e->kind, text(e->function), text(e->message), text(e->domain), text(e->source),
                       text(e->summary), e->category, e->severity});
    }
    return out;
}

std::optional<ExceptionInfo> takeException(const ProviderEntryPoints &entry) {
    ExceptionPtr e(entry.cp_getLastError());
    if (!e) return std::nullopt;
    return ExceptionInfo{cim_getExceptionCode(e.get()), text(cim_getExceptionText(e.get())),
                         text(cim_getExceptionFunction(e.get()))};
}

// Calls the entry point; fills the answer fields of *out. A create request
// answers null whether it worked or not, so its verdict is the exception.
void call(const ProviderEntryPoints &entry, const Request &request, Outcome *out) {
    ObjectPathPtr path = makePath(request);
    CCIMObjectPath *p = path.get();
    void *arg = const_cast<char *>(request.argument.c_str());
    switch (request.operation) {
    case Operation::enumInstances: out->returned = entry.cp_enumInstances(p) != nullptr; break;
    case Operation::enumInstanceNames: out->returned = entry.cp_enumInstanceNames(p) != nullptr; break;
    case Operation::getInstance: {
        InstancePtr inst(entry.cp_getInstance(p));
        out->returned = inst != nullptr;
        if (inst) out->instance = viewOf(*inst);
        break;
    }
    case Operation::getProperty: {
        PropertyPtr prop(entry.cp_getProperty(p, request.propertyName.c_str()));
        out->returned = prop != nullptr;
        if (prop) out->property = viewOf(*prop);
        break;
    }
    case Operation::createInstance: {
        InstancePtr inst = makeInstance(request);
        ObjectPathPtr created(entry.cp_createInstance(p, inst.get()));
        out->returned = created != nullptr;
        break;
    }
    case Operation::setInstance: {
        InstancePtr inst = makeInstance(request);
        out->returned = entry.cp_setInstance(p, inst.get()) != 0;
        break;
    }
    case Operation::setProperty: {
        PropertyValue sent = request.properties.empty() ? PropertyValue{} : request.properties.front();
        PropertyPtr prop = makeProperty(sent, 0);
        out->returned = entry.cp_setProperty(p, prop.get()) != 0;
        break;
    }
    case Operation::deleteInstance: out->returned = entry.cp_deleteInstance(p) != 0; break;
    case Operation::invokeMethod: out->returned = entry.cp_invokeMethod(p, arg, nullptr, nullptr) != nullptr; break;
    case Operation::execQuery: out->returned = entry.cp_execQuery(p, arg, nullptr, nullptr, nullptr) != nullptr; break;
    case Operation::authorizeFilter: out->returned = entry.cp_authorizeFilter(nullptr, arg, p, nullptr) != 0; break;
    case Operation::activateFilter: out->returned = entry.cp_activateFilter(nullptr, arg, p, nullptr) != 0; break;
    case Operation::deactivateFilter: out->returned = entry.cp_deactivateFilter(nullptr, arg, p, nullptr) != 0; break;
    case Operation::mustPoll: out->returned = entry.cp_mustPoll(nullptr, arg, p) != 0; break;
    }
}

void judge(Outcome *out) {
    if (out->operation == Operation::createInstance) {
        out->succeeded = !out->exception;
        out->verdict = out->succeeded ? "no exception recorded" : "the provider recorded an exception";
        return;
    }
    out->succeeded = out->returned;
    switch (out->operation) {
    case Operation::getInstance: out->verdict = out->returned ? "an instance returned" : "no instance returned"; break;
    case Operation::getProperty: out->verdict = out->returned ? "a property returned" : "no property returned"; break;
    default:
        if (answersRecord(out->operation)) out->verdict = out->returned ? "a record returned" : "null returned";
        else out->verdict = out->returned ? "the provider answered true" : "the provider answered false";
        break;
    }
}

const PropertyValue *findProperty(const std::vector<PropertyValue> &props, const char *name) {
    for (const PropertyValue &p : props) {
        if (strcasecmp(p.name.c_str(), name) == 0) return &p;
    }
    return nullptr;
}

bool isBlank(const std::string &s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

std::string trimmed(const std::string &s) {
    auto first = s.find_first_not_of(" \t\n\r\f\v");
    auto last = s.find_last_not_of(" \t\n\r\f\v");
    return s.substr(first, last - first + 1);
}

} // namespace

const char *operationTitle(Operation op) { return rowOf(op).title; }

bool answersRecord(Operation op) {
    switch (op) {
    case Operation::enumInstances:
    case Operation::enumInstanceNames:
    case Operation::getInstance:
    case Operation::getProperty:
    case Operation::createInstance:
    case Operation::invokeMethod:
    case Operation::execQuery: return true;
    default: return false;
    }
}
const char *entryPointName(Operation op) { return rowOf(op).entryPoint; }

std::string typeName(int type) {
    if (type == CIM_TYPE_STRING) return "string";
    if (type == CIM_TYPE_BOOLEAN) return "boolean";
    return "type " + std::to_string(type);
}

Outcome perform(const ProviderLibrary &provider, const Request &request) {
    const ProviderEntryPoints &entry = provider.entry();
    Outcome out;
    out.operation = request.operation;
    out.className = request.className;
    out.name = request.name;
    out.sent = request.properties;
    // An exception left from an earlier request on this thread would pass
    // for this one's.
    (void)takeException(entry);
    {
        CaptureScope capture;
        call(entry, request, &out);
        out.exception = takeException(entry);
        out.entries = capturedEntries();
    }
    judge(&out);
    return out;
}

std::optional<Request> resultingInstanceRequest(const Request &request) {
    if (request.operation != Operation::createInstance && request.operation != Operation::setInstance)
        return std::nullopt;
    Request get;
    get.className = request.className;
    get.name = request.name;
    const PropertyValue *name = findProperty(request.properties, "Name");
    if (name && name->value) get.name = *name->value;
    if (request.operation == Operation::setInstance) {
        const PropertyValue *moved = findProperty(request.properties, "newPathName");
        if (moved && moved->value && !isBlank(*moved->value)) get.name = trimmed(*moved->value);
    }
    if (!get.name) return std::nullopt;
    return get;
}

} // namespace cimom
