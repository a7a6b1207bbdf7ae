// ModifyHomeDir.cpp: moving and re-permissioning a home directory.
#include "homeDir.h"

int ModifyHomeDir(HomeDirInfo, char *) noexcept { return -1; }
char *lastslash(char *) noexcept { return nullptr; }
