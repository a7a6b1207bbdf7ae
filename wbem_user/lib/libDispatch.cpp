// libDispatch.cpp: the provider's front: the exported entry points, the class
// and dispatch tables, the calling thread's last error, the report channels,
// and what happens when the library is loaded and unloaded.
#include "libDispatch.h"

#include <pthread.h>

#include "homeDir.h"

namespace {

constexpr const char kTextDomain[] = "CIM_libWBEMuser";
constexpr const char kLogSource[] = "libWBEMuser";

pthread_key_t UserLastErrKey;

} // namespace

// ---- report channels ----------------------------------------------------

void setLastException(CCIMException *exception) noexcept {
    if (auto *old = static_cast<CCIMException *>(pthread_getspecific(UserLastErrKey))) cim_freeCIMException(old);
    pthread_setspecific(UserLastErrKey, exception);
}

void setLastError(int code, const char *message, const char *function) noexcept {
    setLastException(cim_createException(code, cim_getErrorText(kTextDomain, message), function));
}

void cleanupThreadExceptions(void *value) noexcept { cim_freeCIMException(static_cast<CCIMException *>(value)); }

void debugLine(const char *function, const char *message) noexcept { cim_logDebug(function, "%s", message); }

void debugLine(const char *function, const char *format, const char *arg) noexcept {
    cim_logDebug(function, format, arg);
}

void logStandardError(const char *detail) noexcept {
    cim_writeLog(kTextDomain, kLogSource, 0, 2, 0, "Error", 0, "%s", detail);
}

void logStandardError(const char *detailFormat, const char *arg) noexcept {
    cim_writeLog(kTextDomain, kLogSource, 0, 2, 0, "Error", 0, detailFormat, arg);
}

void reportFailure(const FailureRow &row, const char *arg) noexcept {
    auto log = [&] {
        if (row.logDetail) logStandardError(row.logDetail, arg);
    };
    if (row.logFirst) log();
    if (row.debug) debugLine(row.function, row.debug, arg);
    if (row.message || arg) setLastError(row.code, row.message ? row.message : arg, row.function);
    if (!row.logFirst) log();
}

// ---- load and unload ----------------------------------------------------------

void Init_User() noexcept { pthread_key_create(&UserLastErrKey, cleanupThreadExceptions); }

void Cleanup_User() noexcept { pthread_key_delete(UserLastErrKey); }

namespace {

__attribute__((constructor)) void loadProvider() {
    homeDirInit();
    Init_User();
}

__attribute__((destructor)) void unloadProvider() {
    homeDirFini();
    Cleanup_User();
}

} // namespace
