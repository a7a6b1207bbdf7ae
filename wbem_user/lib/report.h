// report.h: the provider's report channels: the debug line, the calling
// thread's last error, the standard error entry of the persistent log, and
// the failure row that feeds several of them with one call. The file
// operations report through these alone, so they never see a CIM record.
#pragma once

// The calling thread's last exception: storing frees the one held before.
void setLastError(int code, const char *message, const char *function) noexcept;

// One debug line; the message is written as it stands, never as a format.
void debugLine(const char *function, const char *message) noexcept;
// One debug line from a constant format taking one text argument.
void debugLine(const char *function, const char *format, const char *arg) noexcept;

// The standard error entry of the persistent log: a constant detail format
// taking one text argument.
void logStandardError(const char *detailFormat, const char *arg) noexcept;

// A failure reported on several channels, written once as a table row. Empty
// fields are channels the row does not use. Where message is null the
// exception's text is the argument itself.
struct FailureRow {
    const char *debug;     // debug line format (takes the argument when it has %s)
    int code;
    const char *message;   // exception text
    const char *function;  // function text of the debug line and the exception
    const char *logDetail; // standard error entry format (takes the argument when it has %s)
    bool logFirst = false; // the log entry comes before the debug line and exception
    const char *exceptionFunction = nullptr; // the exception's function text where it differs
};
void reportFailure(const FailureRow &row, const char *arg = nullptr) noexcept;
