// pathGuard.h: how the file operations find what a request's path names
// without trusting a name that a user could have planted or swapped. The
// path is resolved component by component from "/", and the protected-
// directory guard judges what was resolved; the operations then act on the
// last component relative to the directory descriptor found here, so the
// object the guard judged is the object changed.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "homeRules.h"
#include "resources.h"

namespace guard {

enum class Outcome {
    reached,  // every directory above the last component was reached
    missing,  // a directory above the last component does not exist
    notDir,   // a component above the last is neither a directory nor a link
    unsafe,   // a link that a user could have planted or redirected, or too many links
    failed,   // a directory could not be opened or examined; errno is in `error`
};

struct Resolved {
    UniqueFd dir;                  // the deepest directory reached (O_PATH)
    struct stat dirStat {};        // its status
    std::string dirText;           // its path, links resolved
    std::vector<std::string> rest; // components below `dir` not reached; the last one names the object
    bool trailingSlash = false;    // the request's text ended in '/'
    int error = 0;

    // The object's name in `dir` once reached; "." for the root itself.
    const char *name() const noexcept { return rest.empty() ? "." : rest.back().c_str(); }
    // The whole path as resolved: `dirText` followed by `rest`.
    std::string text() const;
};

// Resolves `path` (relative texts against the working directory; "." and
// ".." by text). Every directory is opened without following links; a link
// above the last component is followed only where the link and the
// directory holding it are root's and no one else may write that directory,
// so a link a user planted, or a root's link a user hard-linked into a
// directory they may write, never redirects a request. The last component
// is never followed.
[[nodiscard]] Outcome resolve(const char *path, Resolved &out);
// The same for a path that must name a directory: its last component is
// taken like the others, so `rest` is empty once it is reached.
[[nodiscard]] Outcome resolveDir(const char *path, Resolved &out);

// Makes the missing directories above the object (all of `rest` but its
// last component), each relative to the one above it with makeDirAt, one
// made meanwhile by another request taken; each gets exactly `mode`, and
// modeNotSet is told the path of one whose mode could not be set. On
// success `out` holds the object's parent; on failure -1 with errno, and
// `failedPath` names the directory that could not be made.
[[nodiscard]] int makeMissingParents(Resolved &out, mode_t mode, void (*modeNotSet)(const char *path),
                                     std::string &failedPath);

// Device and inode of the protected directories that exist, looked up per
// call so that a changed mount table or a test's root is always current.
class ProtectedIds {
public:
    ProtectedIds() noexcept;
    bool contains(const struct stat &st) const noexcept;

private:
    struct stat ids_[17];
    std::size_t count_ = 0;
};

// What a home is (the contract's homeRules.h), judged here on descriptors.
using contract::firstUserUid;
using contract::judgeHome;
using contract::NotAHome;
using contract::othersMayRename;

// Resolves `path` and judges it: true when the request must be refused,
// because the text (as written, or resolved) spells a protected directory,
// the object is a protected directory (or a link to one), the path cannot
// be resolved safely, or the guard cannot decide. `out` holds the
// resolution either way.
[[nodiscard]] bool refuses(const char *path, Resolved &out, Outcome &outcome, const ProtectedIds &ids) noexcept;

} // namespace guard
