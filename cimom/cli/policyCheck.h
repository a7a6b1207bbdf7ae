// policyCheck.h: `cimom check-policy [FILE]`: what each user of an
// authorization policy may do, as the interface library's own check decides
// it, and what is wrong with the file.
#pragma once

#include <string>

namespace cimom {

// Prints the verdict, as text or as JSON, and returns the exit status: 0
// without warnings, 1 with any (a file that cannot be read included).
int runCheckPolicy(const std::string &file, bool json);

} // namespace cimom
