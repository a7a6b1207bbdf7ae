// madeDir.h: the reports of a directory that a creation or a copy could not
// make, or whose permission bits it could not set, shared by both so that
// they read alike.
#pragma once

// The make-directory row: a debug line, the exception and the standard
// error entry naming `path`.
void reportDirNotMade(const char *path) noexcept;
// The standard error entry of a directory made whose mode could not be set;
// the creation goes on.
void logModeNotSet(const char *path) noexcept;
