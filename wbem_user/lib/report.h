// report.h: the provider's report channels: the debug line, the calling
// thread's last error, the standard error entry of the persistent log, the
// failure row that feeds several of them with one call, and the report of
// the objects a walk met. The file operations report through these alone,
// so they never see a CIM record.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "providerError.h"

// The calling thread's last exception: storing frees the one held before.
void setLastError(ProviderError code, const char *message, const char *function) noexcept;

// One debug line; the message is written as it stands, never as a format.
void debugLine(const char *function, const char *message) noexcept;
// One debug line from a constant format taking one text argument.
void debugLine(const char *function, const char *format, const char *arg) noexcept;

// The standard error entry of the persistent log: a constant detail format
// taking one text argument.
void logStandardError(const char *detailFormat, const char *arg) noexcept;

// Where the exception of a failure row takes its text from.
enum class ExceptionText {
    none,     // the row records no exception
    message,  // the row's message
    argument, // the report's argument; the row's message when there is none
};

// A failure reported on several channels, written once as a table row with
// designated initialisers. Empty formats are channels the row does not use.
struct FailureRow {
    const char *debug = nullptr; // debug line format (takes the argument when it has %s)
    ProviderError code = ProviderError::fileSystem;
    ExceptionText exception = ExceptionText::message;
    const char *message = nullptr;           // exception text
    const char *function = nullptr;          // function text of the debug line and the exception
    const char *exceptionFunction = nullptr; // the exception's function text where it differs
    const char *logDetail = nullptr;         // standard error entry format (takes the argument when it has %s)
    bool logFirst = false;                   // the log entry comes before the debug line and exception
};
// Reports on the row's channels in a fixed order; a missing argument is
// formatted as empty text.
void reportFailure(const FailureRow &row, const char *arg = nullptr) noexcept;

// What a walk did with the objects it met, in the object manager's terms
// (cim_reportObjects); reported to a capture alone, never traced or logged.
enum class ObjectOutcome { made, passedOver, notRead, notWritten, setIdDropped };

// One object met: its type bits (S_IFMT of its mode, 0 unknown), its path,
// and the errno that explains the outcome (0 where none does).
void reportObject(const char *function, ObjectOutcome outcome, mode_t type, const char *path, int err) noexcept;
// A group of objects of one type alike, holding `bytes` in all.
void reportObjects(const char *function, ObjectOutcome outcome, mode_t type, std::uint64_t count,
                   std::uint64_t bytes) noexcept;
