// changeAudit.h: the command line's entry in the audit trail. Every
// change it is asked for (create, modify, delete, set-property), carried
// out or refused, is written as the server writes its own; a dry run, which
// changes nothing, is not.
#pragma once

#include "homeCommands.h"
#include "report.h"

namespace cimom {

void auditCommand(const HomeCommand &command, const Report &report);

} // namespace cimom
