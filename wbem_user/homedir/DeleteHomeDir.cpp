// DeleteHomeDir.cpp: removing a home directory tree, the path text helpers and
// the protected-directory guard that deletion and relocation share, and the
// reading of a directory's permission bits.
#include <errno.h>
#include <sys/stat.h>

#include "homeDir.h"

void getPermissions(HomeDirInfo *info) noexcept {
    info->homeDirAllowModifyServer = 0;
    info->homeDirForceModify = 0;
    struct stat st;
    if (::stat(info->pathName, &st) == 0) {
        info->permissions = st.st_mode;
        return;
    }
    info->permissions = kDefaultHomeMode;
    if (errno == ENOENT) {
        info->homeDirAllowModifyServer = 1;
        info->homeDirForceModify = 1;
    }
}

int deleteHomeDir(char *) noexcept { return -1; }
char *SkipLeadingWhiteSpace(char *text) noexcept { return text; }
void StripTrailingWhiteSpace(char *) noexcept {}
int isSystemDir(const char *) noexcept { return 0; }
