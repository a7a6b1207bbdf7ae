// testSupport.h: what the provider tests share: the built provider opened as
// the object manager opens it, a scratch directory, records built from
// tables and freed together, what a request wrote, read back from the
// interface library, and case texts with their placeholders filled in.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cimapi.h"

namespace wbemtest {

// The sixteen entry points of a provider library opened with dlopen.
struct Provider {
    void *handle = nullptr;
#define WBEM_ENTRY(ret, name, params) ret(*name) params = nullptr;
#include "providerEntryPoints.def"
#undef WBEM_ENTRY

    explicit Provider(const char *path = WBEM_PROVIDER_PATH, int flags = RTLD_NOW | RTLD_LOCAL) {
        handle = dlopen(path, flags);
        if (!handle) throw std::runtime_error(dlerror());
#define WBEM_ENTRY(ret, name, params) \
    name = reinterpret_cast<ret(*) params>(dlsym(handle, #name));
#include "providerEntryPoints.def"
#undef WBEM_ENTRY
    }
    Provider(const Provider &) = delete;
    Provider &operator=(const Provider &) = delete;
    ~Provider() {
        if (handle) dlclose(handle);
    }
};

// The directory the build's programs and libraries land in: what a test
// that hides the place of the checkout must keep in view.
inline std::string buildOutputs() {
    const std::string provider = WBEM_PROVIDER_PATH;
    return provider.substr(0, provider.rfind('/'));
}

// Where scratch directories are made: $TMPDIR, or /tmp.
inline std::string scratchBase() {
    const char *base = getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

// A directory of the test's own, removed with everything below it (links
// are removed, never followed).
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = scratchBase() + "/wbemtest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("cannot make a scratch directory in " + scratchBase() + ": " + std::strerror(errno));
        path_ = buf.data();
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    ~ScratchDir() { removeTree(path_); }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

    static void removeTree(const std::string &path) {
        nftw(
            path.c_str(),
            [](const char *p, const struct stat *, int type, struct FTW *) {
                if (type == FTW_DP || type == FTW_D || type == FTW_DNR) ::rmdir(p);
                else ::unlink(p);
                return 0;
            },
            16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    }

private:
    std::string path_;
};

// One entry a request wrote, in a form that compares as a whole.
struct Entry {
    CIMCaptureKind kind;
    std::string function; // debug and error lines
    std::string message;  // debug line, error line or log detail
    bool operator==(const Entry &) const = default;
};
inline Entry debugEntry(std::string fn, std::string msg) { return {CIM_CAPTURE_DEBUG, std::move(fn), std::move(msg)}; }
inline Entry errorEntry(std::string fn, std::string msg) { return {CIM_CAPTURE_ERROR, std::move(fn), std::move(msg)}; }
inline Entry logEntry(std::string detail) { return {CIM_CAPTURE_LOG, "", std::move(detail)}; }
// Readable failure output in place of the bytes of the record.
inline void PrintTo(const Entry &e, std::ostream *os) {
    static constexpr const char *kKinds[] = {"?", "debug", "error", "log"};
    *os << kKinds[e.kind >= 1 && e.kind <= 3 ? e.kind : 0] << "(\"" << e.function << "\", \"" << e.message << "\")";
}

// What this thread wrote since the capture started. Log entries other than
// the standard error entry keep their summary in `function` so a test sees
// when one is not standard. The objects reported are no channel's lines:
// reportedObjects() has them.
inline std::vector<Entry> captured() {
    std::vector<Entry> out;
    for (size_t i = 0; i < cim_captureCount(); ++i) {
        const CIMCaptureEntry *e = cim_captureEntry(i);
        if (e->kind == CIM_CAPTURE_OBJECTS) continue;
        Entry x{e->kind, e->function ? e->function : "", e->message ? e->message : ""};
        if (e->kind == CIM_CAPTURE_LOG) {
            bool standard = std::string(e->domain) == "CIM_libWBEMuser" && std::string(e->source) == "libWBEMuser" &&
                            std::string(e->summary) == "Error" && e->category == 0 && e->severity == 2 &&
                            e->reserved1 == 0 && e->reserved2 == 0;
            x.function = standard ? "" : std::string(e->source) + ": " + e->summary;
        }
        out.push_back(std::move(x));
    }
    return out;
}

// One report of objects (cim_reportObjects), in a form that compares as a
// whole: one object with its path, or a group with its count and bytes.
struct ObjectEntry {
    CIMObjectOutcome outcome;
    mode_t type;
    std::string path;
    int errorNumber = 0;
    uint64_t count = 1, bytes = 0;
    bool operator==(const ObjectEntry &) const = default;
};
inline ObjectEntry madeEntry(mode_t type, uint64_t count, uint64_t bytes = 0) {
    return {CIM_OBJECTS_MADE, type, "", 0, count, bytes};
}
inline void PrintTo(const ObjectEntry &e, std::ostream *os) {
    *os << "objects(" << e.outcome << ", 0" << std::oct << e.type << std::dec << ", \"" << e.path << "\", errno "
        << e.errorNumber << ", " << e.count << ", " << e.bytes << " bytes)";
}

// The objects this thread reported since the capture started.
inline std::vector<ObjectEntry> reportedObjects() {
    std::vector<ObjectEntry> out;
    for (size_t i = 0; i < cim_captureCount(); ++i) {
        const CIMCaptureEntry *e = cim_captureEntry(i);
        if (e->kind != CIM_CAPTURE_OBJECTS) continue;
        out.push_back({e->outcome, static_cast<mode_t>(e->type), e->message ? e->message : "", e->errorNumber, e->count,
                       e->bytes});
    }
    return out;
}

// The calling thread's last exception as (code, text, function), taken over
// and freed; code -1 when there is none.
struct LastError {
    int code = -1;
    std::string text, function;
    bool operator==(const LastError &) const = default;
};
inline void PrintTo(const LastError &e, std::ostream *os) {
    *os << "{" << e.code << ", \"" << e.text << "\", \"" << e.function << "\"}";
}
inline LastError takeLastError(CCIMException *(*getLastError)(void)) {
    CCIMException *e = getLastError();
    if (!e) return {};
    LastError r{cim_getExceptionCode(e), cim_getExceptionText(e) ? cim_getExceptionText(e) : "",
                cim_getExceptionFunction(e) ? cim_getExceptionFunction(e) : ""};
    cim_freeCIMException(e);
    return r;
}

// `text` with each name of `vars`, in their order, replaced by its value.
inline std::string expand(std::string text, const std::vector<std::pair<std::string, std::string>> &vars) {
    for (const auto &[name, value] : vars) {
        for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    }
    return text;
}

// An object path of the served class with keys from (name, value) pairs;
// a null value makes a key without a value.
inline CCIMObjectPath *makePath(const std::vector<std::pair<const char *, const char *>> &keys,
                                const char *className = "Vellmar_UserHomeDirectory") {
    CCIMObjectPath *p = cim_createObjectPath(className, "root/cimv2");
    for (auto &[name, value] : keys) {
        CCIMProperty *k = cim_createProperty(name, CIM_TYPE_STRING, value, nullptr, 1);
        if (!cim_addKey(p, k)) cim_freeProperty(k);
    }
    return p;
}

inline CCIMInstance *makeInstance(const std::vector<std::pair<const char *, const char *>> &props,
                                  const char *className = "Vellmar_UserHomeDirectory") {
    CCIMInstance *inst = cim_createInstance(className);
    for (auto &[name, value] : props) {
        CCIMProperty *p = cim_createProperty(name, CIM_TYPE_STRING, value, nullptr, 0);
        if (!cim_addProperty(inst, p)) cim_freeProperty(p);
    }
    return inst;
}

inline std::string propertyValue(const CCIMInstance *inst, const char *name) {
    for (size_t i = 0; i < cim_propertyCount(inst); ++i) {
        const CCIMProperty *p = cim_propertyAt(inst, i);
        if (std::string(p->mName) == name) return p->mValue ? p->mValue : "<null>";
    }
    return "<absent>";
}

// A request's object path and instance, freed together.
struct Records {
    CCIMObjectPath *path = nullptr;
    CCIMInstance *instance = nullptr;
    Records(CCIMObjectPath *p, CCIMInstance *i) : path(p), instance(i) {}
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    ~Records() {
        cim_freeObjectPath(path);
        cim_freeInstance(instance);
    }
};

// Runs a test body as root's request with a fresh capture.
struct AsPrincipal {
    explicit AsPrincipal(const char *user = "root") {
        cim_setPrincipal(user);
        cim_captureStart();
    }
    ~AsPrincipal() {
        cim_captureStop();
        cim_setPrincipal(nullptr);
    }
};

} // namespace wbemtest
