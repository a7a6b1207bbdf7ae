// localFunc.cpp: the sentinel row of the class table. A request naming the
// library itself reaches these functions, which ignore their arguments, write
// nothing, leave the last error as it was and answer zero.
#include "libDispatch.h"

void *cp_enumInstances_libWBEMuser(CCIMObjectPath *) noexcept { return nullptr; }
void *cp_enumInstanceNames_libWBEMuser(CCIMObjectPath *) noexcept { return nullptr; }
CCIMInstance *cp_getInstance_libWBEMuser(CCIMObjectPath *) noexcept { return nullptr; }
CCIMProperty *cp_getProperty_libWBEMuser(CCIMObjectPath *, const char *) noexcept { return nullptr; }
CCIMObjectPath *cp_createInstance_libWBEMuser(CCIMObjectPath *, CCIMInstance *) noexcept { return nullptr; }
int cp_setInstance_libWBEMuser(CCIMObjectPath *, CCIMInstance *) noexcept { return 0; }
int cp_setProperty_libWBEMuser(CCIMObjectPath *, CCIMProperty *) noexcept { return 0; }
int cp_deleteInstance_libWBEMuser(CCIMObjectPath *) noexcept { return 0; }
void *cp_invokeMethod_libWBEMuser(CCIMObjectPath *, void *, void *, void *) noexcept { return nullptr; }
void *cp_execQuery_libWBEMuser(CCIMObjectPath *, void *, void *, void *, void *) noexcept { return nullptr; }
int cp_authorizeFilter_libWBEMuser(void *, void *, CCIMObjectPath *, void *) noexcept { return 0; }
int cp_activateFilter_libWBEMuser(void *, void *, CCIMObjectPath *, void *) noexcept { return 0; }
int cp_deactivateFilter_libWBEMuser(void *, void *, CCIMObjectPath *, void *) noexcept { return 0; }
int cp_mustPoll_libWBEMuser(void *, void *, CCIMObjectPath *) noexcept { return 0; }
