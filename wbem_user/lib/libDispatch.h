// libDispatch.h: the provider frame's internal interface. The report channels
// every module uses (debug line, last error, standard error entry), the class
// lookup, and the class operations that the dispatch tables point to.
#pragma once

#include "cimapi.h"

#define WBEM_EXPORT extern "C" __attribute__((visibility("default")))

// ---- report channels ----------------------------------------------------

// The calling thread's last exception: storing frees the one held before.
void setLastError(int code, const char *message, const char *function) noexcept;
void setLastException(CCIMException *exception) noexcept;
void cleanupThreadExceptions(void *value) noexcept;

// One debug line; the message is written as it stands, never as a format.
void debugLine(const char *function, const char *message) noexcept;
// One debug line from a constant format taking one text argument.
void debugLine(const char *function, const char *format, const char *arg) noexcept;

// The standard error entry of the persistent log: a constant detail format
// and at most one argument.
void logStandardError(const char *detail) noexcept;
void logStandardError(const char *detailFormat, const char *arg) noexcept;

// A failure reported on several channels, written once as a table row. Empty
// fields are channels the row does not use. Where message is null the
// exception's text is the argument itself.
struct FailureRow {
    const char *debug;     // debug line format (takes the argument when it has %s)
    int code;
    const char *message;   // exception text
    const char *function;  // function text of the debug line and the exception
    const char *logDetail; // standard error entry format (takes the argument when it has %s)
    bool logFirst = false; // the log entry comes before the debug line and exception
    const char *exceptionFunction = nullptr; // the exception's function text where it differs
};
void reportFailure(const FailureRow &row, const char *arg = nullptr) noexcept;

// ---- class table ----------------------------------------------------------

// The row of the class in the class table, compared without regard to case,
// or -1 (also for a null name).
int FindClassEntry(const char *className) noexcept;

void Init_User() noexcept;
void Cleanup_User() noexcept;

// ---- class operations -------------------------------------------------------

// Each served class, and the sentinel row, has one function per operation;
// they take the entry point's arguments unchanged.
#define WBEM_CLASS_OPERATIONS(cls)                                                        \
    void *cp_enumInstances_##cls(CCIMObjectPath *) noexcept;                              \
    void *cp_enumInstanceNames_##cls(CCIMObjectPath *) noexcept;                          \
    CCIMInstance *cp_getInstance_##cls(CCIMObjectPath *) noexcept;                        \
    CCIMProperty *cp_getProperty_##cls(CCIMObjectPath *, const char *) noexcept;          \
    CCIMObjectPath *cp_createInstance_##cls(CCIMObjectPath *, CCIMInstance *) noexcept;   \
    int cp_setInstance_##cls(CCIMObjectPath *, CCIMInstance *) noexcept;                  \
    int cp_setProperty_##cls(CCIMObjectPath *, CCIMProperty *) noexcept;                  \
    int cp_deleteInstance_##cls(CCIMObjectPath *) noexcept;                               \
    void *cp_invokeMethod_##cls(CCIMObjectPath *, void *, void *, void *) noexcept;       \
    void *cp_execQuery_##cls(CCIMObjectPath *, void *, void *, void *, void *) noexcept;  \
    int cp_authorizeFilter_##cls(void *, void *, CCIMObjectPath *, void *) noexcept;      \
    int cp_activateFilter_##cls(void *, void *, CCIMObjectPath *, void *) noexcept;       \
    int cp_deactivateFilter_##cls(void *, void *, CCIMObjectPath *, void *) noexcept;     \
    int cp_mustPoll_##cls(void *, void *, CCIMObjectPath *) noexcept;

WBEM_CLASS_OPERATIONS(Vellmar_UserHomeDirectory)
WBEM_CLASS_OPERATIONS(libWBEMuser)
#undef WBEM_CLASS_OPERATIONS
