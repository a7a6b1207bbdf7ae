// providerLoader.h: opens a provider library, resolves its sixteen entry
// points and checks that it speaks the provider interface 1.0. The library's
// load-time initialiser runs when it is opened, its finaliser when the
// ProviderLibrary is destroyed.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "cimapi.h"

namespace cimom {

struct ProviderEntryPoints {
#define WBEM_ENTRY(ret, name, params) ret(*name) params = nullptr;
#include "providerEntryPoints.def"
#undef WBEM_ENTRY
};

// The upper 16 bits of cp_getVersion: the interface version times ten.
inline constexpr uint32_t kInterfaceVersion = 10;

class ProviderLibrary {
public:
    // The opened library, or null with a one-line reason in *error.
    static std::unique_ptr<ProviderLibrary> open(const std::string &path, std::string *error);

    ProviderLibrary(const ProviderLibrary &) = delete;
    ProviderLibrary &operator=(const ProviderLibrary &) = delete;
    ~ProviderLibrary();

    const ProviderEntryPoints &entry() const noexcept { return entry_; }
    const std::string &path() const noexcept { return path_; }

private:
    ProviderLibrary(void *handle, std::string path) : handle_(handle), path_(std::move(path)) {}

    void *handle_;
    std::string path_;
    ProviderEntryPoints entry_;
};

// libWBEMuser.so in the directory of the running executable when it is
// there, as in a build tree; else the one in the installed provider
// directory.
std::string defaultProviderPath();

} // namespace cimom
