// homeTree.h: what the command line finds out for itself about a home
// directory on disk: the objects of a tree counted by kind (for the
// summaries, the dry runs and the progress), permission bits and owner as
// an administrator writes them, and the system directories that a request
// must never move or remove.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cimom {

struct Tally {
    std::uint64_t files = 0, directories = 0, links = 0, others = 0;
    std::uint64_t bytes = 0; // of the regular files, when sizes were asked for
    std::uint64_t setId = 0; // regular files with a set-user or set-group id bit, when sizes were asked for
    std::uint64_t objects() const { return files + directories + links + others; }
};

// An object of a tree that a copy does not take as it is: a symbolic link
// or a special file (passed over), a file with a set-id bit (copied
// without it).
struct TreeObject {
    enum Kind { link, special, setId };
    std::string path;
    Kind kind;
};

// Counts what lies below root (root itself not included), never following
// a link and never leaving root's file system; what cannot be read is left
// out. Sizes cost a stat per file, so progress counts go without them.
// With `notable` (and sizes), the objects a copy would not take as they
// are, by path.
Tally tallyTree(const std::string &root, bool sizes, std::vector<TreeObject> *notable = nullptr);

// "5 files, 2 directories, 5.0 KiB": links and other objects only when
// there are any, the size only when sizes were counted.
std::string tallyText(const Tally &tally, bool sizes = true);
// "512 bytes", "5.0 KiB", "1.2 GiB": a size as people read it, in binary
// units with one decimal from 1024 bytes on.
std::string sizeText(std::uint64_t bytes);

// The object at path, not following a final link; none when it is missing.
std::optional<struct stat> lookAt(const std::string &path);

// "0750".
std::string modeText(mode_t mode);
// "joe:staff", numbers for ids without a name.
std::string ownerText(uid_t uid, gid_t gid);

// The system directory that path is, by spelling once "." and ".." and
// repeated slashes are resolved or by identity with an existing one
// ("/tmp"); none for any other path.
std::optional<std::string> protectedDirectory(const std::string &path);

// The ancestors of path that do not exist yet, outermost first.
std::vector<std::string> missingParents(const std::string &path);

// The path's own text with "." and ".." resolved and repeated and trailing
// slashes dropped, as the provider normalises a path it guards.
std::string normalisedPath(const std::string &path);

} // namespace cimom
