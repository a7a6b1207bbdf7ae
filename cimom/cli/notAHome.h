// notAHome.h: what the command line says of a directory that the provider,
// which changes only a user's home, will not remove, re-permission or move.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "report.h"

namespace cimom {

// Why the provider's rules hold the directory at path to be no user's
// home, judged with its own rules on what is there now: a directory of
// root's or of a system account, a mount point, and for a deletion one in
// a parent others may write. None when it is a home.
std::optional<std::string> notAHome(const std::string &path, bool deleting);

// A dry run foretells the provider's refusal of what is no user's home,
// and of a home of another user than a modify's uid names, with the real
// run's status and first line; true when refused.
bool foretellsNotTheirHome(bool dryRun, const std::string &path, const std::optional<std::string> &uidText,
                           bool deleting, Report *r);

// A creation that stopped after making the home leaves it root's, and the
// provider removes no directory of root's: a note on the report says how to.
void notLeftBehind(Report *r, const std::string &path, const std::optional<struct stat> &made);

} // namespace cimom
