// homeCommands.h: the commands an administrator runs on a home directory,
// each checked before anything is sent (authorization, whether the home
// exists, protected system directories), dry-run or sent, and judged by
// what the provider answered and what the file system shows afterwards.
#pragma once

#include <string>

#include "report.h"
#include "requests.h"
#include "session.h"

namespace cimom {

struct HomeCommand {
    std::string command; // "create", "get", ...: for the report
    Request request;
    bool dryRun = false;        // create, modify, delete: say what would happen, change nothing
    bool createMissing = false; // modify: a missing home is created, not refused
};

Report runHomeCommand(const Session &session, const HomeCommand &command);

} // namespace cimom
