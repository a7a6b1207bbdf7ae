// grantScope.h: whether the principal's grant reaches every directory a
// request acts on (the home, a move's target, a template it names), asked
// of the interface library once for both front ends before the provider is
// called: a grant scoped to /home must not reach /etc through any of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "requests.h"

namespace cimom {

struct ScopedPath {
    const char *role; // "home", "move's target", "template"
    std::string path; // trimmed as the provider trims it
};

// The paths a request acts on: the home (for a create or modify the Name
// property the provider acts on, else the Name key), a modify's non-blank
// newPathName, and the template a create copies when it names one other
// than the default.
std::vector<ScopedPath> requestPaths(Operation operation, const std::optional<std::string> &nameKey,
                                     const std::vector<PropertyValue> &properties);

// The same read from the records the provider will be handed (booleans
// already turned to digits); either may be null.
std::vector<ScopedPath> requestPaths(Operation operation, const CCIMObjectPath *path, const CCIMInstance *instance);

// Why the calling thread's principal's grant of the right misses one of
// the paths ("the home /etc/ssl lies outside every scope of ..."); none
// when it reaches them all.
std::optional<std::string> outsideGrant(const std::string &className, const char *right,
                                        const std::vector<ScopedPath> &paths);

} // namespace cimom
