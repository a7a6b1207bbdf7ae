// audit.h: the record of who changed what, the same from every front end.
// Every create, modify and delete asked of the provider (refused ones
// included), and every failed login of the server, becomes one line sent
// through syslog(3) with facility authpriv: the journal or the auth log
// keeps it where an administrator looks for logins and changes. A record
// names the user, where the request came from, the operation, the paths
// and the outcome; never a password.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cimom {

// A client's text fit for a log line: in double quotes, with quotes,
// backslashes, control characters and bytes above 0x7e written as escapes,
// so no text can forge or split a record.
std::string quotedText(std::string_view text);

// Which status a record carries: the CIM status a server answered with, or
// the exit status of the command line (their numbers mean different things,
// so they are written under different keys).
enum class StatusKind { cim, exit };

struct ChangeRecord {
    std::string operation;  // "create", "modify", "delete", "set-property"
    std::string user;       // the login; for the command line, the real uid's user
    std::string address;    // the client's address; "local" for the command line
    std::string path;       // the Name key acted on
    std::string newPath;    // a move's newPathName, else empty
    int status = 0;         // 0 when it was done
    std::string reason;     // why not: the answer's error description, the command's first line
    StatusKind kind = StatusKind::cim;
    bool failed = false;    // carried out and gone wrong, rather than refused
    // Who ran sudo, as sudo's environment says: a claim, never the truth,
    // which is the real uid in `user`.
    std::optional<std::string> sudoUser = std::nullopt;
};

// Opens the log under the name "cimom" with facility authpriv.
void openAudit();
// The record's line as it goes to the log.
std::string changeLine(const ChangeRecord &record);
void auditChange(const ChangeRecord &record);
void auditFailedLogin(const std::string &user, const std::string &address);

} // namespace cimom
