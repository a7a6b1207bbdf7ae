// homeDir.h: what the home directory modules share: the class's property
// table, the HomeDirInfo request record and the file operations that the
// class operations call. The file operations never see a CIM record.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <iterator>

// ---- property table ---------------------------------------------------------

enum PropertyIndex : std::size_t {
    kCSName,
    kUserName,
    kUid,
    kPrimaryGroup,
    kName,
    kInitFiles,
    kAutoMountHomeDir,
    kHomeDirForceModify,
    kHomeDirAllowModifyServer,
    kOwnerPerms,
    kGroupPerms,
    kWorldPerms,
    kPropertyCount
};

// Indexed alike; the order is the order in which an instance receives them.
inline constexpr const char *propNames[] = {
    "CSName",       "userName",         "uid",
    "primaryGroup", "Name",             "initFiles",
    "autoMountHomeDir", "homeDirForceModify", "homeDirAllowModifyServer",
    "ownerPerms",   "groupPerms",       "worldPerms",
};
inline constexpr int propKey[] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
inline constexpr int propTypes[] = {8, 8, 8, 8, 8, 9, 9, 9, 9, 8, 8, 8};
static_assert(std::size(propNames) == kPropertyCount);
static_assert(std::size(propKey) == kPropertyCount);
static_assert(std::size(propTypes) == kPropertyCount);

inline constexpr const char kClassName[] = "Vellmar_UserHomeDirectory";
inline constexpr const char kDefaultSkeleton[] = "/etc/skel";
inline constexpr mode_t kDefaultHomeMode = 0750;
// The mode of the parents that a creation or a move makes: the home's owner
// must be able to search them.
inline constexpr mode_t kMadeParentMode = 0755;

// ---- the request record -------------------------------------------------------

// One home directory request. It owns nothing: its texts belong to the
// operation that built it and must stay writable, since the file operations
// trim and cut them in place.
struct HomeDirInfo {
    char *csName;
    char *pathName;
    char *userName;
    char *uid;
    char *primaryGroup;
    char *initFilePath; // null: the default skeleton
    int autoMountHomeDir;
    int homeDirAllowModifyServer;
    int homeDirForceModify;
    mode_t permissions;
};

// ---- file operations ------------------------------------------------------------
// All return 0 on success and -1 on failure, having reported the failure.

// Load and unload of the tree-walk keys.
void homeDirInit() noexcept;
void homeDirFini() noexcept;

void getPermissions(HomeDirInfo *info) noexcept;
int performCreateHomeDir(HomeDirInfo info) noexcept;
int ModifyHomeDir(HomeDirInfo info, char *newPath) noexcept;
int deleteHomeDir(char *path) noexcept;

int mkDirAndParents(char *path, mode_t mode) noexcept;
// The same with the missing parents made with parentMode.
int makeDirAndParents(const char *path, mode_t mode, mode_t parentMode) noexcept;
// Makes the missing parents of the object a resolution stopped short of,
// with exactly `mode`, reporting as the making of a directory does.
namespace guard {
struct Resolved;
}
int makeParents(guard::Resolved &resolved, mode_t mode) noexcept;
int copyFile(const char *source, const char *destination) noexcept;

// Path text helpers. White space is ' ', '\n', '\t' and '\r'.
char *SkipLeadingWhiteSpace(char *text) noexcept;
const char *SkipLeadingWhiteSpace(const char *text) noexcept;
void StripTrailingWhiteSpace(char *text) noexcept;
int isSystemDir(const char *path) noexcept;
char *lastslash(char *path) noexcept;

// Number texts, stricter than atol, which would turn "joe" into 0 and "-1"
// into every bit. Decimal digits and nothing else, at most max: no sign, no
// white space.
[[nodiscard]] bool parseDecimal(const char *text, unsigned long long max, unsigned long long *value) noexcept;
// A user id: decimal digits after optional leading white space. The all-ones
// id means "no change" to chown and is no user; a null text is none either.
[[nodiscard]] bool parseUserId(const char *text, uid_t *uid) noexcept;
