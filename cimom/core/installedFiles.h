// installedFiles.h: where the object manager finds the files installed with
// it: beside the running program, where a build tree keeps everything, else
// in the directory the installation put them in.
#pragma once

#include <string>

namespace cimom {

// `file` beside the running program when it is there, else in `installedDir`.
std::string besideProgramOr(const char *file, const char *installedDir);

} // namespace cimom
