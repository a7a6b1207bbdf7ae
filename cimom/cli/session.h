// session.h: what every command of the command line shares once the
// provider is loaded: the provider, how the answer is shown, and the
// authorization policy the check reads.
#pragma once

#include <string>

#include "providerLoader.h"

namespace cimom {

struct Session {
    const ProviderLibrary &provider;
    bool json = false;
    bool showDebug = false;
    bool policyGiven = false; // --policy-file named the authorization policy
    bool verbose = false;
    std::string policyFile;   // the policy the authorization check reads
};

} // namespace cimom
