// madeDir.cpp: the reports of a directory that could not be made as asked.
#include "madeDir.h"

#include "report.h"

namespace {

constexpr FailureRow kMkdirFailed = {
    .debug = "Failed to make directory\n", .code = ProviderError::fileSystem, .message = "Failed to make directory",
    .function = "mkDirWithPerms", .logDetail = "Directory could not be created: %s.", .logFirst = true};

constexpr const char kChmodAfterMkdirDetail[] = "Directory permissions could not be set for %s.";

} // namespace

void reportDirNotMade(const char *path) noexcept { reportFailure(kMkdirFailed, path); }

void logModeNotSet(const char *path) noexcept { logStandardError(kChmodAfterMkdirDetail, path); }
