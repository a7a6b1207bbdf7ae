// accountNotes.h: the accounts whose home a command is about. A move or a
// delete changes the directory and never the user database, so an account
// whose home was the old path is left pointing at nothing; the line after
// the first says so and what to run. A read says whose home it reads.
#pragma once

#include <string>

#include "report.h"

namespace cimom {

// The accounts whose home is `path`, into the report, with the note of
// what happened to their home: the home moved to `target` (a move), was
// removed (no target), or neither (a read, `reading`). A dry run's notes
// say what its real run would leave.
void noteAccounts(Report *report, const std::string &path, const std::string *target, bool reading);

} // namespace cimom
