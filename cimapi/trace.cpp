// trace.cpp: the debug trace: cim_logDebug and cimom_logDebug lines (and the
// error lines of log.cpp) written to a file or standard error when the trace
// is on, and captured on a capturing thread whether or not it is.

#include "cimapiInternal.h"

#include <unistd.h>

#include <cstring>

namespace cimapi {
namespace {

constinit OutputFile traceFile;

int setTraceFile(const char *path) noexcept {
    int fd = -1;
    bool owned = false;
    if (path && std::strcmp(path, "-") == 0) {
        fd = STDERR_FILENO;
    } else if (path) {
        fd = openAppendFile(path);
        if (fd < 0) return -1;
        owned = true;
    }
    traceFile.replace(fd, owned);
    return 0;
}

void debugMessage(const char *function, const char *message, int viaCimom) noexcept {
    addCaptureEntry(CIM_CAPTURE_DEBUG, function, message, nullptr, viaCimom);
    traceLine("", function, message);
}

} // namespace

void traceLine(const char *marker, const char *function, const char *message) noexcept {
    if (!traceFile.on()) return;
    TextBuffer line;
    appendTimestamp(line);
    line.append(" [");
    line.appendNumber(static_cast<long>(::gettid()));
    line.append("] ");
    line.append(marker);
    line.appendEscaped(function ? function : "");
    line.append(": ");
    line.appendEscaped(withoutLineEnd(message));
    line.append("\n", 1);
    traceFile.write(line);
}

} // namespace cimapi

using namespace cimapi;

void cim_logDebug(const char *function, const char *format, ...) {
    // A trace that is off and a thread that is not capturing cost no formatting.
    if (!captureOn() && !traceFile.on()) return;
    va_list args;
    va_start(args, format);
    CharPtr message = formatText(format, args);
    va_end(args);
    if (message) debugMessage(function, message.get(), 0);
}

void cimom_logDebug(const char *function, const char *message) { debugMessage(function, message, 1); }

int cim_setTraceFile(const char *path) { return setTraceFile(path); }
