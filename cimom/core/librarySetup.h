// librarySetup.h: the interface library as a front end sets it up before the
// provider is loaded: the persistent log, the debug trace and the
// authorization policy, with the one default of each.
#pragma once

#include <optional>
#include <string>

namespace cimom {

inline constexpr const char kDefaultPolicyFile[] = "/etc/cimom/policy";
// Root logs here unless told otherwise; other users have no default.
inline constexpr const char kRootLogFile[] = "/var/log/cimom.log";

struct LibrarySetup {
    std::optional<std::string> logFile;    // none: no persistent log
    std::optional<std::string> traceFile;  // none: no trace; "-": standard error
    std::optional<std::string> policyFile; // none: kDefaultPolicyFile
};

// The log file when none is named: kRootLogFile for root, else none.
std::optional<std::string> defaultLogFile();

// Applies the set-up. A log or trace file that cannot be opened is named in
// a warning on standard error, and the program goes on without it.
void setUpLibrary(const LibrarySetup &setup);

} // namespace cimom
