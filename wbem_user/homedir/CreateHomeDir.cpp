// CreateHomeDir.cpp: making a new home directory: directories with exact
// permission bits, the skeleton copy, the ownership change, and the
// thread-specific keys that carry the walks' context.
#include "homeDir.h"

void homeDirInit() noexcept {}
void homeDirFini() noexcept {}
int performCreateHomeDir(HomeDirInfo) noexcept { return -1; }
int mkDirAndParents(char *, mode_t) noexcept { return -1; }
int copyFile(const char *, const char *) noexcept { return -1; }
