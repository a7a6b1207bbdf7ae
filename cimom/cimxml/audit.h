// audit.h: the record of who changed what. Every create, modify and delete
// request the server runs, and every failed login, becomes one line sent
// through syslog(3) with facility authpriv: the journal or the auth log
// keeps it where an administrator looks for logins and changes. A record
// names the user, the client's address, the operation, the paths and the
// outcome; never a password.
#pragma once

#include <string>
#include <string_view>

namespace cimxml {

// A client's text fit for a log line: in double quotes, with quotes,
// backslashes, control characters and bytes above 0x7e written as escapes,
// so no text can forge or split a record.
std::string quotedText(std::string_view text);

struct ChangeRecord {
    std::string operation;  // "create", "modify", "delete", "set-property"
    std::string user;
    std::string address;
    std::string path;       // the Name key acted on
    std::string newPath;    // a move's newPathName, else empty
    int status = 0;         // the CIM status of the answer, 0 when it succeeded
    std::string reason;     // the answer's error description
};

// Opens the log under the name "cimom" with facility authpriv.
void openAudit();
void auditChange(const ChangeRecord &record);
void auditFailedLogin(const std::string &user, const std::string &address);

} // namespace cimxml
