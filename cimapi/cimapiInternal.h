// cimapiInternal.h: what the interface library's own files share and nothing
// else: the live-record count and text copies of the records, the line
// buffer and output files of the trace and the log, and the per-thread
// capture. Hidden by the library's visibility; never installed.
// Nothing here throws: allocations return null and callers see NULL or 0.
#ifndef CIMAPI_INTERNAL_H
#define CIMAPI_INTERNAL_H

#include "cimapi.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace cimapi {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// ---- records (records.cpp) -------------------------------------------------

// Counts records made (+1) and freed (-1), exceptions included, for
// cim_liveRecords; cheap enough to call on every record from any thread.
void countRecords(long change) noexcept;

// A copy of a text that may be NULL; false only when the copy failed.
bool copyText(const char *text, char **out) noexcept;

// ---- line building (lines.cpp) ----------------------------------------------

// A growing text that records an allocation failure instead of throwing.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer &) = delete;
    TextBuffer &operator=(const TextBuffer &) = delete;
    ~TextBuffer() { std::free(data_); }

    void append(const char *text, size_t n) noexcept;
    void append(std::string_view text) noexcept { append(text.data(), text.size()); }
    // Control bytes (and the backslash that introduces an escape) become
    // \xNN so a client's text cannot start a forged line of its own.
    void appendEscaped(std::string_view text) noexcept;
    void appendNumber(long value) noexcept;
    bool failed() const noexcept { return failed_; }
    const char *data() const noexcept { return data_; }
    size_t size() const noexcept { return len_; }

private:
    bool reserve(size_t n) noexcept;

    char *data_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    bool failed_ = false;
};

void appendTimestamp(TextBuffer &line) noexcept;
// A message's own line end is the line's end, so it is not written twice.
std::string_view withoutLineEnd(const char *message) noexcept;
// The formatted text in a buffer sized to fit, or null.
CharPtr formatText(const char *format, va_list args) noexcept;
// The descriptor of a trace or log file opened for appending, or -1.
int openAppendFile(const char *path) noexcept;

// A file that whole lines go to from every thread: each line is written
// with one write() under the mutex, so lines of different threads never
// interleave. A file that is off costs a caller one load.
class OutputFile {
public:
    // Writes to fd from now on (-1: nowhere); the old descriptor is closed
    // when the file owned it.
    void replace(int fd, bool owned) noexcept;
    void write(const TextBuffer &line) noexcept;
    bool on() const noexcept { return on_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    int fd_ = -1;
    bool owned_ = false;
    std::atomic<bool> on_{false};
};

// ---- the trace (trace.cpp) and the log (log.cpp) ------------------------------

// "<time> [<thread>] <marker><function>: <message>"; nothing when the trace is off.
void traceLine(const char *marker, const char *function, const char *message) noexcept;
// The error line of cim_logError: captured, traced and logged.
void errorMessage(const char *function, const char *message) noexcept;

// ---- trusted files (trust.cpp) -----------------------------------------------

// The file at path opened for reading when it may be trusted with authority
// (see cim_checkTrustedFile): its descriptor; -ENOENT when it is missing from
// trusted directories; -1 when it may not be trusted or cannot be examined,
// with the reason in why (a path and what is wrong with it).
int openTrustedFile(const char *path, char *why, size_t whySize) noexcept;

// ---- scopes of grants (scopes.cpp) ---------------------------------------------

// The path in normal form: absolute, without "." components and repeated or
// trailing slashes; false for a relative path, one naming "..", or one too long.
bool normalScopePath(std::string_view text, char (&out)[PATH_MAX]) noexcept;
// Where a path in normal form leads: the part that exists with its links
// resolved, the rest as written; false when that cannot be told.
bool resolvedPath(const char *normal, char (&out)[PATH_MAX]) noexcept;
// Whether a path in normal form lies strictly below the directory.
bool liesBelow(const char *path, const char *dir) noexcept;

// ---- capture (capture.cpp) ---------------------------------------------------

struct LogFields {
    const char *domain, *source, *summary;
    int category, severity, reserved1, reserved2;
};

// Whether the calling thread is capturing; the capture is per thread.
bool captureOn() noexcept;
// Keeps a copy of what the calling thread wrote, if it is capturing.
void addCaptureEntry(CIMCaptureKind kind, const char *function, const char *message,
                     const LogFields *log = nullptr, int viaCimom = 0) noexcept;

} // namespace cimapi

#endif
