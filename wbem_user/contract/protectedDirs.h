// protectedDirs.h: the system directories that are never moved or removed,
// as the provider's guard spells them. The provider refuses requests on
// them; the object manager's command line reads the same table so that a
// dry run and its first line refuse exactly what the provider would.
#pragma once

#include <iterator>

// Compared in this order; each directory with and without a trailing slash.
inline constexpr const char *kProtectedDirs[] = {
    "/",     "/home", "/home/", "/proc", "/proc/", "/etc", "/etc/", "/usr", "/usr/",
    "/var",  "/var/", "/opt",   "/opt/", "/tmp",   "/tmp/", "/bin", "/bin/",
};
static_assert(std::size(kProtectedDirs) == 17);
