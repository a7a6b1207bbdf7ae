// changeAudit.cpp: who ran the command, what it asked and how it ended,
// as one record of the shared audit trail.
#include "changeAudit.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>

#include "accounts.h"
#include "audit.h"
#include "homeDirContract.h"

namespace cimom {

namespace {

struct ChangeRow {
    Operation operation;
    const char *name;
};
// The operations that change something, and their names in the audit trail
// (the server's names for the same requests).
constexpr ChangeRow kChanges[] = {
    {Operation::createInstance, "create"},
    {Operation::setInstance, "modify"},
    {Operation::deleteInstance, "delete"},
    {Operation::setProperty, "set-property"},
};

const char *changeName(Operation op) {
    for (const ChangeRow &row : kChanges)
        if (row.operation == op) return row.name;
    return nullptr;
}

std::string newPathOf(const Request &request) {
    for (const PropertyValue &p : request.properties)
        if (strcasecmp(p.name.c_str(), contract::kRequestProperties[contract::kReqNewPathName].name) == 0)
            return p.value.value_or("");
    return "";
}

// sudo says who ran it only in the environment, which anyone can set: it is
// written beside the real user, never instead, and only where sudo would
// have made the real uid root's.
std::optional<std::string> sudoUserOf(uid_t real) {
    const char *who = getenv("SUDO_USER");
    if (real != 0 || !who || !*who) return std::nullopt;
    return std::string(who);
}

} // namespace

void auditCommand(const HomeCommand &c, const Report &r) {
    const char *name = changeName(c.request.operation);
    if (!name || c.dryRun) return;
    const uid_t real = getuid();
    ChangeRecord record;
    record.operation = name;
    record.user = userName(real);
    record.sudoUser = sudoUserOf(real);
    record.address = "local";
    record.path = c.request.name.value_or("");
    record.newPath = newPathOf(c.request);
    record.status = static_cast<int>(r.status);
    record.reason = r.summary;
    record.kind = StatusKind::exit;
    record.failed = r.status == Status::failed;
    openAudit();
    auditChange(record);
}

} // namespace cimom
