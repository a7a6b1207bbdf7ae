// librarySetup.cpp: the interface library's log, trace and policy.
#include "librarySetup.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "cimapi.h"

namespace cimom {

namespace {

// The pointer borrows the text of the optional, so it holds only while the LibrarySetup it came
// from does.
const char *orNull(const std::optional<std::string> &path) { return path ? path->c_str() : nullptr; }

void warn(const char *what, const std::string &path, int err) {
    std::cerr << "cimom: warning: cannot open " << what << " " << path << ": " << std::strerror(err)
              << "; going on without it\n";
}

} // namespace

std::optional<std::string> defaultLogFile() {
    // The effective user decides, so a program running set-user-ID root counts as root here.
    if (geteuid() == 0) return kRootLogFile;
    return std::nullopt;
}

void setUpLibrary(const LibrarySetup &setup) {
    // Cleared before each call so that a failure which sets no errno is not reported with the
    // reason of some earlier one.
    errno = 0;
    if (cim_setLogFile(orNull(setup.logFile)) != 0) warn("the log file", setup.logFile.value_or(""), errno);
    errno = 0;
    if (cim_setTraceFile(orNull(setup.traceFile)) != 0) warn("the trace file", setup.traceFile.value_or(""), errno);
    cim_setPolicyFile(setup.policyFile ? setup.policyFile->c_str() : kDefaultPolicyFile);
}

} // namespace cimom
