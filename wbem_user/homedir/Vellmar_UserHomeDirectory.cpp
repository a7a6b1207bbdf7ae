// Vellmar_UserHomeDirectory.cpp: the served class's fourteen operations. It
// turns object paths and instances into HomeDirInfo records for the file
// operations, builds instances from what getPermissions finds on disk, and
// refuses every operation the class does not support.
#include <string.h>
#include <strings.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "cimapiPtrs.h"
#include "homeDir.h"
#include "libDispatch.h"

namespace {

bool authorized(const char *right) noexcept { return cim_checkRights(kClassName, right, nullptr) != 0; }

// The value of the path's first key named "Name" (any case); null when there
// is none or it has no value.
char *nameKeyValue(const CCIMObjectPath *path) noexcept {
    for (const CCIMPropertyList *node = path->mKeyProperties; node; node = node->mNext) {
        const CCIMProperty *key = node->mDataObject;
        if (!key || !key->mName) continue;
        if (strcasecmp(key->mName, "Name") == 0) return key->mValue;
    }
    return nullptr;
}

// ---- reading ----------------------------------------------------------------------

// A digit or flag as text, formatted into a buffer of its own.
struct SmallText {
    char text[2];
};
SmallText digitText(unsigned digit) noexcept { return {{static_cast<char>('0' + digit), '\0'}}; }

// What a returned instance carries, from the Name key and the disk's answer.
struct InstanceValues {
    SmallText no, yes, owner, group, world;
    const char *values[kPropertyCount];
};

void fillInstanceValues(InstanceValues &v, char *pathName, const HomeDirInfo &info) noexcept {
    v.no = digitText(0);
    v.yes = digitText(1);
    v.owner = digitText((info.permissions >> 6) & 7);
    v.group = digitText((info.permissions >> 3) & 7);
    v.world = digitText(info.permissions & 7);
    for (std::size_t i = 0; i < kPropertyCount; ++i) v.values[i] = propTypes[i] == CIM_TYPE_BOOLEAN ? v.no.text : "";
    v.values[kName] = pathName;
    v.values[kHomeDirForceModify] = info.homeDirForceModify ? v.yes.text : v.no.text;
    v.values[kHomeDirAllowModifyServer] = info.homeDirAllowModifyServer ? v.yes.text : v.no.text;
    v.values[kOwnerPerms] = v.owner.text;
    v.values[kGroupPerms] = v.group.text;
    v.values[kWorldPerms] = v.world.text;
}

// The twelve properties in table order; null when the library cannot make
// or take one, with everything made so far released.
CCIMInstance *buildInstance(const char *const (&values)[kPropertyCount]) noexcept {
    InstancePtr instance(cim_createInstance(kClassName));
    if (!instance) return nullptr;
    for (std::size_t i = 0; i < kPropertyCount; ++i) {
        PropertyPtr property(cim_createProperty(propNames[i], propTypes[i], values[i], nullptr, 0));
        if (!property) return nullptr;
        if (!cim_addProperty(instance.get(), property.get())) return nullptr;
        (void)property.release(); // the instance owns it now
    }
    return instance.release();
}

// ---- requests -------------------------------------------------------------------

// The uid is checked with the parser the ownership change uses, so that a
// request whose uid names no user is refused before anything is made.
bool passesCheck(Check check, const char *text) noexcept {
    uid_t uid;
    unsigned long long digit;
    switch (check) {
    case Check::userId:
        return parseUserId(text, &uid);
    case Check::digit:
        return parseDigit(text, &digit);
    case Check::none:
        break;
    }
    return true;
}

// A request read from an instance. The record points into the properties
// held here and into the request's own writable copy of the default
// skeleton path; all of it lives until the file operation has returned.
struct Request {
    PropertyPtr held[kRequestPropertyCount];
    char skeleton[std::size(kDefaultSkeleton)];
    HomeDirInfo info{};

    char *value(RequestIndex i) const noexcept { return held[i] ? held[i]->mValue : nullptr; }
};

// The requests that read properties, and the report of a property missing or
// invalid: its text, on the debug line under the request and as the exception
// under the property fetch.
enum RequestKind : std::size_t { kCreateRequest, kSetRequest, kRequestKindCount };
constexpr FailureRow kPropertyFailures[] = {
    {.debug = "%s\n", .code = ProviderError::invalidParameter, .exception = ExceptionText::argument,
     .function = "cp_createInstance", .exceptionFunction = "cp_getProperty"},
    {.debug = "%s\n", .code = ProviderError::invalidParameter, .exception = ExceptionText::argument,
     .function = "cp_setInstance", .exceptionFunction = "cp_getProperty"},
};
static_assert(std::size(kPropertyFailures) == kRequestKindCount);

// Fetches the first `count` request properties in order; the first one
// missing or invalid is reported and ends the request.
bool fetchRequest(CCIMInstance *instance, std::size_t count, RequestKind kind, Request &req) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const RequestProperty &row = kRequestProperties[i];
        req.held[i].reset(cim_getProperty(instance, row.name));
        if (req.held[i] && !req.held[i]->mValue) req.held[i].reset();
        const char *failure = !req.held[i]                              ? row.missing
                              : !passesCheck(row.check, req.value(RequestIndex(i))) ? row.invalid
                                                                                   : nullptr;
        if (failure) {
            reportFailure(kPropertyFailures[kind], failure);
            return false;
        }
    }
    return true;
}

bool flagValue(const char *text) noexcept { return strcmp(text, "0") != 0; }

// Fills the record from the fetched properties and releases those it does not
// point into.
void fillRecord(Request &req) noexcept {
    HomeDirInfo &info = req.info;
    info.csName = req.value(kReqCSName);
    info.userName = req.value(kReqUserName);
    info.uid = req.value(kReqUid);
    info.primaryGroup = req.value(kReqPrimaryGroup);
    info.pathName = req.value(kReqName);
    std::copy(std::begin(kDefaultSkeleton), std::end(kDefaultSkeleton), req.skeleton);
    info.initFilePath = req.held[kReqInitFilePath] ? req.value(kReqInitFilePath) : req.skeleton;
    info.autoMountHomeDir = flagValue(req.value(kReqAutoMount));
    info.homeDirForceModify = flagValue(req.value(kReqForceModify));
    info.homeDirAllowModifyServer = flagValue(req.value(kReqAllowModifyServer));
    info.permissions = permissionsOf(req.value(kReqOwnerPerms), req.value(kReqGroupPerms), req.value(kReqWorldPerms));
    if (!copiesTemplate(req.value(kReqInitFiles))) info.initFilePath = nullptr;
    for (RequestIndex i : {kReqAutoMount, kReqForceModify, kReqAllowModifyServer, kReqWorldPerms, kReqGroupPerms,
                           kReqOwnerPerms, kReqInitFiles})
        req.held[i].reset();
}

bool readRequest(CCIMInstance *instance, std::size_t count, RequestKind kind, Request &req) noexcept {
    if (!fetchRequest(instance, count, kind, req)) return false;
    fillRecord(req);
    return true;
}

// ---- record arguments -------------------------------------------------------------

// A record argument missing or without what the operation needs.
enum ArgumentFailure : std::size_t {
    kGetInstanceNullPath,
    kGetInstanceNoName,
    kGetPropertyNullPath,
    kGetPropertyNullName,
    kCreateNullInstance,
    kSetNullPath,
    kSetNullInstance,
    kSetNoKeys,
    kSetNoName,
    kDeleteNullPath,
    kDeleteNoKeys,
    kDeleteNoName,
    kArgumentFailureCount
};
constexpr ProviderError kInvalid = ProviderError::invalidParameter;
constexpr FailureRow kArgumentFailures[] = {
    {.debug = "ObjectPath is NULL\n", .code = kInvalid, .message = "Object Path is NULL",
     .function = "cp_getInstance"},
    {.debug = "pathName is NULL\n", .code = kInvalid, .message = "pathName is NULL",
     .function = "cp_getInstance"},
    {.debug = "ObjectPath is NULL\n", .code = kInvalid, .message = "Object Path is NULL",
     .function = "cp_getProperty"},
    {.debug = "pPropName is NULL\n", .code = kInvalid, .message = "pPropName is NULL",
     .function = "cp_getProperty"},
    {.debug = "instance is NULL\n", .code = kInvalid, .message = "CCIMInstance is NULL",
     .function = "cp_createInstance", .exceptionFunction = "cp_getProperty"},
    {.debug = "ObjectPath is NULL\n", .code = kInvalid, .message = "Object Path is NULL",
     .function = "cp_setInstance"},
    {.debug = "instance is NULL\n", .code = kInvalid, .message = "CCIMInstance is NULL",
     .function = "cp_setInstance"},
    {.debug = "KeyProps is NULL\n", .code = kInvalid, .message = "KeyProps is NULL",
     .function = "cp_setInstance"},
    {.debug = "pathName is NULL\n", .code = kInvalid, .message = "pathName is NULL",
     .function = "cp_setInstance"},
    {.debug = "ObjectPath is NULL\n", .code = kInvalid, .message = "Object Path is NULL",
     .function = "cp_deleteInstance"},
    {.debug = "KeyProps is NULL\n", .code = kInvalid, .message = "KeyProps is NULL",
     .function = "cp_deleteInstance"},
    {.debug = "pathName is NULL\n", .code = kInvalid, .message = "pathName is NULL",
     .function = "cp_deleteInstance"},
};
static_assert(std::size(kArgumentFailures) == kArgumentFailureCount);

void reportArgument(ArgumentFailure failure) noexcept { reportFailure(kArgumentFailures[failure]); }

// ---- refusals ---------------------------------------------------------------------

// The operations the class does not support.
enum Refusal : std::size_t {
    kEnumInstanceNamesRefused,
    kEnumInstancesRefused,
    kSetPropertyRefused,
    kInvokeMethodRefused,
    kAuthorizeFilterRefused,
    kActivateFilterRefused,
    kDeactivateFilterRefused,
    kMustPollRefused,
    kRefusalCount
};
constexpr ProviderError kNotSupported = ProviderError::notSupported;
constexpr const char kEventsRefused[] = "Events not currently supported for this provider";
constexpr FailureRow kRefusals[] = {
    {.debug = "Not Supported\n", .code = kNotSupported,
     .message = "cp_enumInstanceNames not Supported for Vellmar_UserHomeDirectory",
     .function = "cp_enumInstanceNames_Vellmar_UserHomeDirectory"},
    {.debug = "Not Supported\n", .code = kNotSupported,
     .message = "cp_enumInstances not Supported for Vellmar_UserHomeDirectory",
     .function = "cp_enumInstances_Vellmar_UserHomeDirectory"},
    {.debug = "Not Supported\n", .code = kNotSupported,
     .message = "cp_setProperty not Supported for Vellmar_UserHomeDirectory",
     .function = "cp_setProperty_Vellmar_UserHomeDirectory"},
    {.debug = "Not Supported\n", .code = kNotSupported,
     .message = "cp_invokeMethod not Supported for Vellmar_UserHomeDirectory",
     .function = "cp_invokeMethod_Vellmar_UserHomeDirectory"},
    {.code = kNotSupported, .message = kEventsRefused, .function = "cp_authorizeFilter"},
    {.code = kNotSupported, .message = kEventsRefused, .function = "cp_activateFilter"},
    {.code = kNotSupported, .message = kEventsRefused, .function = "cp_deactivateFilter"},
    {.code = kNotSupported, .message = kEventsRefused, .function = "cp_mustPoll"},
};
static_assert(std::size(kRefusals) == kRefusalCount);

void refuse(Refusal refusal) noexcept { reportFailure(kRefusals[refusal]); }

} // namespace

// ---- reading ----------------------------------------------------------------------

CCIMInstance *cp_getInstance_Vellmar_UserHomeDirectory(CCIMObjectPath *path) noexcept {
    if (!authorized(kReadRight)) return nullptr;
    if (!path) {
        reportArgument(kGetInstanceNullPath);
        return nullptr;
    }
    char *pathName = nameKeyValue(path);
    if (!pathName) {
        reportArgument(kGetInstanceNoName);
        return nullptr;
    }
    HomeDirInfo info{};
    info.pathName = pathName;
    getPermissions(&info);
    InstanceValues values;
    fillInstanceValues(values, pathName, info);
    return buildInstance(values.values);
}

// Builds the whole instance (which checks the read authorization) and hands
// over a copy of the one property asked for.
CCIMProperty *cp_getProperty_Vellmar_UserHomeDirectory(CCIMObjectPath *path, const char *propName) noexcept {
    if (!path) {
        reportArgument(kGetPropertyNullPath);
        return nullptr;
    }
    InstancePtr instance(cp_getInstance_Vellmar_UserHomeDirectory(path));
    if (!instance) {
        debugLine("cp_getProperty", "instance is NULL\n");
        return nullptr;
    }
    if (!propName) {
        instance.reset();
        reportArgument(kGetPropertyNullName);
        return nullptr;
    }
    return cim_getProperty(instance.get(), propName);
}

// ---- requests -------------------------------------------------------------------

// Answers null whether or not the directory was made: the file operation's
// own reports are all the caller learns.
CCIMObjectPath *cp_createInstance_Vellmar_UserHomeDirectory(CCIMObjectPath *, CCIMInstance *instance) noexcept {
    if (!instance) {
        reportArgument(kCreateNullInstance);
        return nullptr;
    }
    if (!authorized(kManageRight)) return nullptr;
    Request req;
    if (!readRequest(instance, kCreatePropertyCount, kCreateRequest, req)) return nullptr;
    (void)performCreateHomeDir(req.info);
    return nullptr;
}

// Acts on the instance's Name; the path's Name key only has to be there.
int cp_setInstance_Vellmar_UserHomeDirectory(CCIMObjectPath *path, CCIMInstance *instance) noexcept {
    if (!path) {
        reportArgument(kSetNullPath);
        return 0;
    }
    if (!instance) {
        reportArgument(kSetNullInstance);
        return 0;
    }
    if (!authorized(kManageRight)) return 0;
    if (!path->mKeyProperties) {
        reportArgument(kSetNoKeys);
        return 0;
    }
    if (!nameKeyValue(path)) {
        reportArgument(kSetNoName);
        return 0;
    }
    Request req;
    if (!readRequest(instance, kRequestPropertyCount, kSetRequest, req)) return 0;
    return ModifyHomeDir(req.info, req.value(kReqNewPathName)) == 0;
}

// The key's own text goes to the deletion, which trims it in place in the
// object manager's record.
int cp_deleteInstance_Vellmar_UserHomeDirectory(CCIMObjectPath *path) noexcept {
    if (!path) {
        reportArgument(kDeleteNullPath);
        return 0;
    }
    if (!authorized(kManageRight)) return 0;
    if (!path->mKeyProperties) {
        reportArgument(kDeleteNoKeys);
        return 0;
    }
    char *pathName = nameKeyValue(path);
    if (!pathName) {
        reportArgument(kDeleteNoName);
        return 0;
    }
    return deleteHomeDir(pathName) == 0;
}

// ---- refusals ---------------------------------------------------------------------

void *cp_enumInstanceNames_Vellmar_UserHomeDirectory(CCIMObjectPath *) noexcept {
    refuse(kEnumInstanceNamesRefused);
    return nullptr;
}

void *cp_enumInstances_Vellmar_UserHomeDirectory(CCIMObjectPath *) noexcept {
    refuse(kEnumInstancesRefused);
    return nullptr;
}

int cp_setProperty_Vellmar_UserHomeDirectory(CCIMObjectPath *, CCIMProperty *) noexcept {
    refuse(kSetPropertyRefused);
    return 0;
}

void *cp_invokeMethod_Vellmar_UserHomeDirectory(CCIMObjectPath *, void *, void *, void *) noexcept {
    refuse(kInvokeMethodRefused);
    return nullptr;
}

// A query is answered by the enumeration, which the class refuses.
void *cp_execQuery_Vellmar_UserHomeDirectory(CCIMObjectPath *path, void *, void *, void *, void *) noexcept {
    void *instances = cp_enumInstances_Vellmar_UserHomeDirectory(path);
    if (!instances) cim_logError("cp_execQuery", "'cp_enumInstances' failed.");
    return instances;
}

int cp_authorizeFilter_Vellmar_UserHomeDirectory(void *, void *, CCIMObjectPath *, void *) noexcept {
    refuse(kAuthorizeFilterRefused);
    return 0;
}

int cp_activateFilter_Vellmar_UserHomeDirectory(void *, void *, CCIMObjectPath *, void *) noexcept {
    refuse(kActivateFilterRefused);
    return 0;
}

int cp_deactivateFilter_Vellmar_UserHomeDirectory(void *, void *, CCIMObjectPath *, void *) noexcept {
    refuse(kDeactivateFilterRefused);
    return 0;
}

int cp_mustPoll_Vellmar_UserHomeDirectory(void *, void *, CCIMObjectPath *) noexcept {
    refuse(kMustPollRefused);
    return 0;
}
