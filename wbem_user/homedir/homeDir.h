// homeDir.h: what the home directory modules share: the provider's contract
// (its property tables, defaults and readers), the HomeDirInfo request
// record and the file operations that the class operations call. The file
// operations never see a CIM record.
#pragma once

#include <sys/types.h>

#include "homeDirContract.h"

// The provider's own contract, unqualified inside it.
using namespace contract;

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

// Load and unload of the tree-walk keys; false when a key could not be
// made, and then none is kept.
[[nodiscard]] bool homeDirInit() noexcept;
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

int isSystemDir(const char *path) noexcept;
char *lastslash(char *path) noexcept;
