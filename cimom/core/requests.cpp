// requests.cpp: builds the records of a request, makes the round trip and
// turns the answer, the last exception and the captured entries into an
// Outcome. Owns every record it builds and frees each on every path.
#include "requests.h"

#include <strings.h>

#include <memory>
#include <new>

#include "cimapiPtrs.h"
#include "homeDirContract.h"

namespace cimom {

namespace {

// Turns a null from one of the library's create functions into an exception, so the builders below
// can wrap the result at once and the owners already made free their records as the stack unwinds.
template <typename T>
T *checked(T *record) {
    if (!record) throw std::bad_alloc();
    return record;
}

// Null stands for no value and stays distinct from an empty string, which is passed on as a
// pointer to empty text.
const char *valueText(const PropertyValue &p) { return p.value ? p.value->c_str() : nullptr; }

PropertyPtr makeProperty(const PropertyValue &p, int isKey) {
    return PropertyPtr(checked(cim_createProperty(p.name.c_str(), p.type, valueText(p), nullptr, isKey)));
}

ObjectPathPtr makePath(const Request &request) {
    ObjectPathPtr path(checked(cim_createObjectPath(request.className.c_str(), nullptr)));
    // A request without a name gets a path that carries the class alone, with no key.
    if (request.name) {
        PropertyPtr key = makeProperty({contract::propNames[contract::kName], CIM_TYPE_STRING, request.name}, 1);
        // The key is released only after the path has taken it. If adding fails, the smart pointer
        // still owns the key and frees it during the throw; releasing it earlier would leak it,
        // and not releasing it at all would free it twice.
        if (!cim_addKey(path.get(), key.get())) throw std::bad_alloc();
        (void)key.release(); // the path owns it now
    }
    return path;
}

InstancePtr makeInstance(const Request &request) {
    InstancePtr inst(checked(cim_createInstance(request.className.c_str())));
    for (const PropertyValue &p : request.properties) {
        // Each property goes in as a non-key, Name included, and in the order of the request. The
        // key form of Name is built only by makePath.
        PropertyPtr prop = makeProperty(p, 0);
        if (!cim_addProperty(inst.get(), prop.get())) throw std::bad_alloc();
        (void)prop.release(); // the instance owns it now
    }
    return inst;
}

// The records of one request, owned until its call is over.
struct OwnedRecords {
    ObjectPathPtr path;
    InstancePtr instance;
    PropertyPtr property;

    // The result only borrows: its pointers lead into these records and into the request's own
    // strings, so both must outlive the call that uses them.
    CallRecords of(const Request &request) const {
        return {path.get(), instance.get(), property.get(), request.propertyName.c_str(),
                const_cast<char *>(request.argument.c_str())};
    }
};

OwnedRecords buildRecords(const Request &request) {
    OwnedRecords records{makePath(request), nullptr, nullptr};
    switch (request.operation) {
    case Operation::createInstance:
    case Operation::setInstance: records.instance = makeInstance(request); break;
    case Operation::setProperty:
        // Only the first property of the request is used. With an empty list a default
        // PropertyValue takes its place, since calling front() on an empty vector is undefined.
        records.property = makeProperty(request.properties.empty() ? PropertyValue{} : request.properties.front(), 0);
        break;
    default: break;
    }
    return records;
}

// Copies the texts out of the record, so the view stays valid after the record is freed. A null
// value becomes an empty optional, not an empty string.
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

// Constructing a std::string from a null pointer is undefined, so the captured fields that may be
// null pass through here.
std::string text(const char *s) { return s ? s : ""; }

// Records what this thread writes while a request runs.
struct CaptureScope {
    // Tied to a scope so that the capture also stops when building a record throws.
    CaptureScope() { cim_captureStart(); }
    ~CaptureScope() { cim_captureStop(); }
    CaptureScope(const CaptureScope &) = delete;
    CaptureScope &operator=(const CaptureScope &) = delete;
};

// What the call wrote, and apart from it the objects it reported, which
// are no lines of any channel.
void takeCaptured(Outcome *out) {
    for (size_t i = 0; i < cim_captureCount(); ++i) {
        const CIMCaptureEntry *e = cim_captureEntry(i);
        if (!e) continue;
        if (e->kind == CIM_CAPTURE_OBJECTS) {
            // The message stays optional here, so an object reported without one can be told from
            // one with an empty message. For ordinary entries below, null and empty both become
            // empty text.
            out->objects.push_back({e->outcome, e->type, text(e->function),
                                    e->message ? std::optional<std::string>(e->message) : std::nullopt, e->errorNumber,
                                    e->count, e->bytes});
            continue;
        }
        out->entries.push_back({e->kind, text(e->function), text(e->message), text(e->domain), text(e->source),
                                text(e->summary), e->category, e->severity});
    }
}

// Words for how the round trip judged the answer.
void describeVerdict(Outcome *out) {
    // A create is judged by succeeded, that is by whether an exception was recorded, and what it
    // returned plays no part. The remaining operations are judged by returned.
    if (out->operation == Operation::createInstance) {
        out->verdict = out->succeeded ? "no exception recorded" : "the provider recorded an exception";
        return;
    }
    switch (out->operation) {
    case Operation::getInstance: out->verdict = out->returned ? "an instance returned" : "no instance returned"; break;
    case Operation::getProperty: out->verdict = out->returned ? "a property returned" : "no property returned"; break;
    default:
        if (answersRecord(out->operation)) out->verdict = out->returned ? "a record returned" : "null returned";
        else out->verdict = out->returned ? "the provider answered true" : "the provider answered false";
        break;
    }
}


} // namespace

std::string typeName(int type) {
    if (type == CIM_TYPE_STRING) return "string";
    if (type == CIM_TYPE_BOOLEAN) return "boolean";
    return "type " + std::to_string(type);
}

// The pointer refers into props, so it must not be kept once the vector changes or goes away.
const PropertyValue *findProperty(const std::vector<PropertyValue> &props, const char *name) {
    for (const PropertyValue &p : props) {
        if (strcasecmp(p.name.c_str(), name) == 0) return &p;
    }
    return nullptr;
}

Outcome perform(const ProviderLibrary &provider, const Request &request) {
    Outcome out;
    out.operation = request.operation;
    out.className = request.className;
    out.name = request.name;
    out.sent = request.properties;
    {
        // Declared before the records, so it is destroyed after them: the capture spans building,
        // calling and freeing them. The entries are collected inside the block, while the capture
        // is still running.
        CaptureScope capture;
        OwnedRecords records = buildRecords(request);
        CallAnswer answer = roundTrip(provider.entry(), request.operation, records.of(request));
        out.returned = answer.returned;
        out.succeeded = answer.succeeded;
        // The views are copies, which matters because the answer and the records it was made from
        // end with this block while the Outcome is returned to the caller.
        if (answer.instance) out.instance = viewOf(*answer.instance);
        if (answer.property) out.property = viewOf(*answer.property);
        out.exception = std::move(answer.exception);
        takeCaptured(&out);
    }
    // Needs operation, returned and succeeded already filled in, so it comes after the round trip.
    describeVerdict(&out);
    return out;
}

std::optional<Request> resultingInstanceRequest(const Request &request) {
    if (request.operation != Operation::createInstance && request.operation != Operation::setInstance)
        return std::nullopt;
    Request get;
    get.className = request.className;
    get.name = request.name;
    const PropertyValue *name = findProperty(request.properties, contract::propNames[contract::kName]);
    // The Name property takes precedence over the path's key, and the key serves only when the
    // property is absent or has no value.
    if (name && name->value) get.name = *name->value;
    // A move changes where the instance is found afterwards. With Name "/home/a" and newPathName "
    // /home/b " the follow-up request asks for "/home/b"; with a blank newPathName it asks for
    // "/home/a". A create's newPathName is ignored.
    if (request.operation == Operation::setInstance) {
        const char *newPathName = contract::kRequestProperties[contract::kReqNewPathName].name;
        const PropertyValue *moved = findProperty(request.properties, newPathName);
        // The provider trims the target, and takes a blank one for no move.
        if (moved && moved->value && !contract::trimmedText(*moved->value).empty())
            get.name = std::string(contract::trimmedText(*moved->value));
    }
    if (!get.name) return std::nullopt;
    return get;
}

} // namespace cimom
