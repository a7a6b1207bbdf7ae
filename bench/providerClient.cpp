// providerClient.cpp: building and sending the benchmark's requests. A create
// request names its skeleton through initFilePath with initFiles "1", gives
// the tree to uid 65534 and the group nogroup, and asks for mode 0750, as an
// administrator's request would.
#include "providerClient.h"

#include <utility>
#include <vector>

// The provider's entry points, as its object files define them.
extern "C" {
// Turns a home directory request into the provider's own records and sends it by direct function
// call. The macro expands each entry of the definition list into a C prototype, which the send
// functions below call. A Request is built first from name and value pairs, then passed to the
// matching send function, and its destructor frees both records, so one Request can be sent
// repeatedly. Failures come back as text put together from the call's result and the last
// exception.
#define WBEM_ENTRY(ret, name, params) ret name params;
#include "providerEntryPoints.def"
#undef WBEM_ENTRY
}

namespace bench {
namespace {

using Props = std::vector<std::pair<const char *, const char *>>;

// The two keys identify the directory. A key that cim_addKey refuses still belongs to this
// function and is freed here; an accepted one is left to the path.
CCIMObjectPath *makePath(const std::string &home) {
    CCIMObjectPath *p = cim_createObjectPath("Vellmar_UserHomeDirectory", "root/cimv2");
    const std::pair<const char *, const char *> keys[] = {{"CSName", "localhost"}, {"Name", home.c_str()}};
    for (const auto &[name, value] : keys) {
        CCIMProperty *k = cim_createProperty(name, CIM_TYPE_STRING, value, nullptr, 1);
        if (!cim_addKey(p, k)) cim_freeProperty(k);
    }
    return p;
}

CCIMInstance *makeInstance(const Props &props) {
    CCIMInstance *inst = cim_createInstance("Vellmar_UserHomeDirectory");
    for (const auto &[name, value] : props) {
        CCIMProperty *p = cim_createProperty(name, CIM_TYPE_STRING, value, nullptr, 0);
        if (!cim_addProperty(inst, p)) cim_freeProperty(p);
    }
    return inst;
}

// The pairs hold borrowed pointers, so the string behind `home` must outlive the returned list.
// The same goes for the strings the callers append.
Props homeProps(const std::string &home) {
    return {{"CSName", "localhost"},
            {"userName", "nobody"},
            {"uid", "65534"},
            {"primaryGroup", "nogroup"},
            {"Name", home.c_str()},
            {"autoMountHomeDir", "0"},
            {"homeDirForceModify", "0"},
            {"homeDirAllowModifyServer", "0"},
            {"ownerPerms", "7"},
            {"groupPerms", "5"},
            {"worldPerms", "0"}};
}

// Either sign of trouble counts: a bad result without an exception gives "delete failed", while a
// good result with one gives "delete reported: code ...".
std::string lastError(const char *request, bool resultOk) {
    CCIMException *e = cp_getLastError();
    if (!e && resultOk) return "";
    std::string what = std::string(request) + (resultOk ? " reported" : " failed");
    if (e) {
        const char *text = cim_getExceptionText(e);
        const char *fn = cim_getExceptionFunction(e);
        what += ": code " + std::to_string(cim_getExceptionCode(e)) + ", \"" + (text ? text : "") + "\" in " +
                (fn ? fn : "?");
        // Freed only after its text and function name have been copied into `what`.
        cim_freeCIMException(e);
    }
    return what;
}

} // namespace

Request Request::create(const std::string &skeleton, const std::string &home) {
    Props props = homeProps(home);
    props.push_back({"initFilePath", skeleton.c_str()});
    props.push_back({"initFiles", "1"});
    return Request(makePath(home), makeInstance(props));
}

// The path and the Name property both carry the old location; only newPathName carries the target.
Request Request::move(const std::string &from, const std::string &to) {
    Props props = homeProps(from);
    props.push_back({"newPathName", to.c_str()});
    return Request(makePath(from), makeInstance(props));
}

Request Request::remove(const std::string &home) { return Request(makePath(home), nullptr); }

Request Request::get(const std::string &home) { return Request(makePath(home), nullptr); }

// The source is left with null pointers, so its destructor frees nothing and each record is freed
// once.
Request::Request(Request &&o) noexcept
    : path_(std::exchange(o.path_, nullptr)), instance_(std::exchange(o.instance_, nullptr)) {}

Request::~Request() {
    if (instance_) cim_freeInstance(instance_);
    if (path_) cim_freeObjectPath(path_);
}

std::string sendCreate(const Request &r) {
    // A create request answers null whether or not it succeeded; only the
    // last exception tells.
    if (CCIMObjectPath *p = cp_createInstance(r.path(), r.instance())) cim_freeObjectPath(p);
    return lastError("create", true);
}

// Nonzero from the provider means success here, and likewise for the delete below.
std::string sendMove(const Request &r) { return lastError("modify", cp_setInstance(r.path(), r.instance()) != 0); }

std::string sendRemove(const Request &r) { return lastError("delete", cp_deleteInstance(r.path()) != 0); }

bool sendGet(const Request &r) {
    CCIMInstance *inst = cp_getInstance(r.path());
    if (!inst) return false;
    cim_freeInstance(inst);
    return true;
}

} // namespace bench
