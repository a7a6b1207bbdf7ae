// commands.h: the command line of cimom: global options, one command per
// provider operation, and the example.
#pragma once

#include "session.h"

namespace cimom {

// Parses the command line, runs the command and prints what happened.
// Returns the exit status, one of report.h's Status.
int runCommandLine(int argc, char **argv);

struct ExampleOptions {
    bool keep = false;
};

// The walk through create, read, re-permission, move and delete in a
// scratch directory. Returns the exit status.
int runExample(const Session &session, const ExampleOptions &options);

} // namespace cimom
