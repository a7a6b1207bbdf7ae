// report.h: what a command tells the person or script that ran it: one
// first line in the administrator's words, the exit status, and the
// provider's details behind them; printed as text or as the JSON object of
// schema 1 (documented in cimom(8)).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts.h"
#include "homeTree.h"
#include "requests.h"
#include "skippedObjects.h"

namespace cimom {

// The exit statuses, the same for every command.
enum class Status {
    done = 0,
    failed = 1,
    badArguments = 2,
    permissionDenied = 3,
    noSuchHome = 4,
    protectedPath = 5,
    alreadyExists = 6,
};

struct StatusRow {
    Status status;
    const char *meaning;
};

inline constexpr StatusRow kStatuses[] = {
    {Status::done, "done (for a dry run: it would be done)"},
    {Status::failed, "the request failed; the lines after the first say why"},
    {Status::badArguments, "bad arguments; nothing was sent"},
    {Status::permissionDenied, "permission denied by the authorization policy; nothing was sent"},
    {Status::noSuchHome, "no such home directory (nothing there, or not a directory)"},
    {Status::protectedPath, "protected system directory: refused"},
    {Status::alreadyExists, "already exists (the home, or the target of a move): refused"},
};

// The JSON schema's version; it changes only when a field changes meaning
// or goes away.
inline constexpr int kJsonSchema = 1;

// Who owns the home: ids always, names when the databases have them.
struct OwnerView {
    uid_t uid = 0;
    gid_t gid = 0;
    std::optional<std::string> user, group;
};

struct Report {
    std::string command;
    Status status = Status::done;
    std::string summary;              // the first line
    std::vector<std::string> notes;   // further lines in the same words (a dry run's steps)
    std::optional<std::string> path;  // the home directory concerned, after a move its new path
    std::optional<bool> exists;       // whether that path exists after the command
    std::optional<std::string> mode;  // its permission bits then, "0750"
    std::optional<OwnerView> owner;   // and its owner
    std::optional<Tally> tree;        // what the first line counts: copied, moved, removed, to be
    std::vector<Account> accounts;    // whose home the path was (move, delete) or is (get)
    std::vector<SkippedObject> skipped; // what a create or move did not take as it was
    std::optional<InstanceView> instance;  // what get (or the read after a change) answered
    std::optional<PropertyValue> property; // what get-property answered
    std::vector<Outcome> outcomes;    // every request sent, the command's own first
    bool dryRun = false;
};

// The first line, the notes, get's properties; then the provider's details:
// always for a failure (its exception and log entries), everything with
// verbose (what was sent, the entry point's answer, debug lines).
void printReport(std::ostream &os, const Report &report, bool verbose);
nlohmann::ordered_json reportJson(const Report &report, bool verbose);

// The report of a command stopped before anything was sent, for --json:
// bad arguments, or a failure to start (the provider cannot be loaded).
nlohmann::ordered_json badArgumentsJson(const std::string &command, const std::string &why);
nlohmann::ordered_json failureJson(const std::string &command, const std::string &why);

} // namespace cimom
