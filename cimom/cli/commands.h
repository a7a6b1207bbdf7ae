// commands.h: the command line of cimom: global options, one command per
// provider operation, and the example.
#pragma once

#include <string>

#include "providerLoader.h"

namespace cimom {

// Parses the command line, runs the command and prints what happened.
// Returns the exit status: 0 success, 1 the request failed, 2 bad arguments.
int runCommandLine(int argc, char **argv);

// What every command shares once the provider is loaded.
struct Session {
    const ProviderLibrary &provider;
    bool json = false;
    bool showDebug = false;
    bool policyGiven = false; // --policy named the authorization policy
};

struct ExampleOptions {
    bool keep = false;
};

// The walk through create, read, re-permission, move and delete in a
// scratch directory. Returns the exit status.
int runExample(const Session &session, const ExampleOptions &options);

} // namespace cimom
