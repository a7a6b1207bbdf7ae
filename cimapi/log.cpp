// log.cpp: the persistent log: cim_writeLog entries and cim_logError lines
// appended to the log file when one is set, and captured on a capturing
// thread whether or not it is.

#include "cimapiInternal.h"

namespace cimapi {
namespace {

// Log entries and error lines are formatted here and appended to one process-wide file. Both are
// offered to the capture before logFile.on() is tested, so a capturing thread keeps them with no
// file set; error lines go to the trace as well. Constant initialization makes the file usable
// from other static constructors.
constinit OutputFile logFile;

int setLogFile(const char *path) noexcept {
    int fd = -1;
    if (path) {
        fd = openAppendFile(path);
        // Returning before replace() leaves the previous log file in use when the new one cannot
        // be opened.
        if (fd < 0) return -1;
    }
    logFile.replace(fd, true);
    return 0;
}

// "<time> <domain> <source> <category> <severity> <r1> <r2> <summary>: <detail>\n"
void logEntry(const LogFields &f, const char *detail) noexcept {
    addCaptureEntry(CIM_CAPTURE_LOG, nullptr, detail, &f);
    if (!logFile.on()) return;
    TextBuffer line;
    appendTimestamp(line);
    for (const char *text : {f.domain, f.source}) {
        line.append(" ");
        // A null text leaves its field empty but keeps the separating space.
        line.appendEscaped(text ? text : "");
    }
    for (int number : {f.category, f.severity, f.reserved1, f.reserved2}) {
        line.append(" ");
        line.appendNumber(number);
    }
    line.append(" ");
    line.appendEscaped(f.summary ? f.summary : "");
    line.append(": ");
    // Only one final newline is removed; those inside the detail are escaped, so the entry stays
    // on one line.
    line.appendEscaped(withoutLineEnd(detail));
    line.append("\n", 1);
    logFile.write(line);
}

} // namespace

void errorMessage(const char *function, const char *message) noexcept {
    addCaptureEntry(CIM_CAPTURE_ERROR, function, message);
    traceLine("ERROR ", function, message);
    if (!logFile.on()) return;
    TextBuffer line;
    appendTimestamp(line);
    line.append(" ERROR ");
    line.appendEscaped(function ? function : "");
    line.append(": ");
    line.appendEscaped(withoutLineEnd(message));
    line.append("\n", 1);
    logFile.write(line);
}

} // namespace cimapi

using namespace cimapi;

void cim_logError(const char *function, const char *message) { errorMessage(function, message); }

void cim_writeLog(const char *domain, const char *source, int category, int severity, int reserved1,
                  const char *summary, int reserved2, const char *detailFormat, ...) {
    va_list args;
    va_start(args, detailFormat);
    CharPtr detail = formatText(detailFormat, args);
    va_end(args);
    // The detail is formatted even with the log off, since a capture may want it; if formatting
    // fails, the entry is neither captured nor written.
    if (detail) logEntry({domain, source, summary, category, severity, reserved1, reserved2}, detail.get());
}

int cim_setLogFile(const char *path) { return setLogFile(path); }
