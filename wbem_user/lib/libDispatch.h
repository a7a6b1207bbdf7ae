// libDispatch.h: the provider frame's internal interface for the modules that
// handle CIM records: the class lookup, load and unload, and the class
// operations that the dispatch tables point to.
#pragma once

#include "cimapi.h"
#include "report.h"

#define WBEM_EXPORT extern "C" __attribute__((visibility("default")))

// The sixteen entry points, declared from the one list that the object
// manager and the tests read too, so that a definition drifting from it
// does not build.
#define WBEM_ENTRY(result, name, parameters) WBEM_EXPORT result name parameters noexcept;
#include "providerEntryPoints.def"
#undef WBEM_ENTRY

// ---- class table ----------------------------------------------------------

// The row of the class in the class table, compared without regard to case,
// or -1 (also for a null name).
int FindClassEntry(const char *className) noexcept;

// Sets the message locale and makes the last-error key; false when the key
// could not be made.
[[nodiscard]] bool Init_User() noexcept;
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
