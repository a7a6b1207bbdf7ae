// linkedProvider.h: for the tests that link the provider's modules directly
// instead of loading the built library: the thread's last error, read
// through the provider's own entry point.
#pragma once

#include "cimapi.h"
#include "testSupport.h"

extern "C" CCIMException *cp_getLastError(void);

namespace wbemtest {

// The calling thread's last exception, taken over and freed.
inline LastError lastError() { return takeLastError(cp_getLastError); }

} // namespace wbemtest
