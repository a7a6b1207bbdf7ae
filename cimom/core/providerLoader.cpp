// providerLoader.cpp: dlopen of a provider library and the checks that
// refuse a file that is not one, each with a one-line reason.
#include "providerLoader.h"

#include <dlfcn.h>
#include <stdio.h>

#include "installedFiles.h"

namespace cimom {

namespace {

constexpr const char kProviderFile[] = "libWBEMuser.so";

// Resolves every entry point; the first one missing is named in *missing.
bool resolveEntryPoints(void *handle, ProviderEntryPoints *entry, std::string *missing) {
#define WBEM_ENTRY(ret, name, params)                                       \
    entry->name = reinterpret_cast<ret(*) params>(dlsym(handle, #name));    \
    if (!entry->name) {                                                     \
        *missing = #name;                                                   \
        return false;                                                       \
    }
#include "providerEntryPoints.def"
#undef WBEM_ENTRY
    return true;
}

std::string hexVersion(uint32_t version) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", version);
    return text;
}

} // namespace

std::unique_ptr<ProviderLibrary> ProviderLibrary::open(const std::string &path, std::string *error) {
    // A name without a slash is a file in the working directory, never a
    // library found through the loader's search path.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_LOCAL keeps one provider's symbols from answering for another's.
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        *error = "cannot load provider " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    std::unique_ptr<ProviderLibrary> lib(new ProviderLibrary(handle, path));
    std::string missing;
    if (!resolveEntryPoints(handle, &lib->entry_, &missing)) {
        *error = path + " is not a provider: it has no entry point " + missing;
        return nullptr;
    }
    uint32_t version = lib->entry_.cp_getVersion();
    if ((version >> 16) != kInterfaceVersion) {
        *error = path + " is not a provider for interface 1.0: cp_getVersion answered " + hexVersion(version);
        return nullptr;
    }
    return lib;
}

ProviderLibrary::~ProviderLibrary() { dlclose(handle_); }

std::string defaultProviderPath() { return besideProgramOr(kProviderFile, WBEM_PROVIDER_DIR); }

} // namespace cimom
