// providerPath.h: where the provider's walk of a request's path from "/"
// will stop, foretold with its own rules (the components of the text, the
// links it follows) from what the command line sees on disk, so that a dry
// run and the real run refuse the same paths for the same reason.
#pragma once

#include <sys/types.h>

#include <string>

namespace cimom {

struct PathWalk {
    enum class Stop {
        reached,      // every directory above the last component is there
        missing,      // a directory above it does not exist (a creation makes it)
        notDirectory, // something that is neither a directory nor a link stands in the way
        unsafeLink,   // a link the provider does not follow, or too many links
        unexaminable, // a component could not be looked at; errno is in `error`
    };
    Stop stop = Stop::reached;
    std::string at; // the component the walk stopped at, its path as walked
    mode_t mode = 0; // what stands there, for notDirectory
    int error = 0;
};

// Walks the absolute path as the provider does, all but its last component.
PathWalk walkAsProvider(const std::string &path);

} // namespace cimom
