// installedFiles.cpp: the running program's own directory, read from
// /proc/self/exe, and the file looked for in it.
#include "installedFiles.h"

#include <limits.h>
#include <unistd.h>

namespace cimom {

std::string besideProgramOr(const char *file, const char *installedDir) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = ".";
    if (n > 0) {
        std::string self(exe, static_cast<size_t>(n));
        auto slash = self.rfind('/');
        if (slash != std::string::npos) dir = slash == 0 ? "/" : self.substr(0, slash);
    }
    std::string beside = dir + (dir == "/" ? "" : "/") + file;
    if (access(beside.c_str(), F_OK) == 0) return beside;
    return std::string(installedDir) + "/" + file;
}

} // namespace cimom
