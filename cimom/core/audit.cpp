// audit.cpp: the audit lines, "key=value" words after the event's name,
// every client text quoted. The format is constant; the record is only
// ever an argument.
#include "audit.h"

#include <syslog.h>

#include <cstdio>

namespace cimom {

std::string quotedText(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u > 0x7e) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void openAudit() { openlog("cimom", LOG_PID | LOG_NDELAY, LOG_AUTHPRIV); }

std::string changeLine(const ChangeRecord &r) {
    std::string line = r.operation + " user=" + quotedText(r.user);
    if (r.sudoUser) line += " sudo-user=" + quotedText(*r.sudoUser);
    line += " address=" + r.address + " path=" + quotedText(r.path);
    if (!r.newPath.empty()) line += " new-path=" + quotedText(r.newPath);
    if (r.status == 0) return line + " outcome=done";
    return line + (r.failed ? " outcome=failed " : " outcome=refused ") +
           (r.kind == StatusKind::exit ? "exit=" : "status=") + std::to_string(r.status) +
           " reason=" + quotedText(r.reason);
}

void auditChange(const ChangeRecord &r) {
    syslog(LOG_AUTHPRIV | (r.status == 0 ? LOG_NOTICE : LOG_WARNING), "%s", changeLine(r).c_str());
}

void auditFailedLogin(const std::string &user, const std::string &address) {
    syslog(LOG_AUTHPRIV | LOG_WARNING, "login-failed user=%s address=%s", quotedText(user).c_str(), address.c_str());
}

} // namespace cimom
