// lines.cpp: the making of trace and log lines (escaping, timestamp,
// formatting) and the output files they are appended to.

#include "cimapiInternal.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace cimapi {
namespace {

// Lines are built in a TextBuffer and handed to an OutputFile, with helpers for the timestamp,
// printf-style text and opening the file. After a failed allocation the buffer ignores further
// appends and OutputFile::write drops the whole line, so callers need no check between steps.
// writeAll resumes after a short write or EINTR and gives up silently on other errors.
void writeAll(int fd, const char *data, size_t n) noexcept {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

} // namespace

void TextBuffer::append(const char *text, size_t n) noexcept {
    if (!reserve(n)) return;
    std::memcpy(data_ + len_, text, n);
    len_ += n;
}

void TextBuffer::appendEscaped(std::string_view text) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : text) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not count as control bytes; a
        // newline (0x0a) becomes the four characters \x0a.
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || b == '\\') {
            const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
            append(esc, sizeof esc);
        } else {
            append(&c, 1);
        }
    }
}

void TextBuffer::appendNumber(long value) noexcept {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%ld", value);
    if (n > 0) append(digits, static_cast<size_t>(n));
}

bool TextBuffer::reserve(size_t n) noexcept {
    if (failed_) return false;
    if (len_ + n <= cap_) return true;
    // Capacity doubles from 128: with 120 bytes held, 200 more need 320, so it goes to 256 and
    // then 512.
    size_t cap = cap_ ? cap_ : 128;
    while (cap < len_ + n) cap *= 2;
    auto *grown = static_cast<char *>(std::realloc(data_, cap));
    // The old block stays in data_ when realloc fails, and the destructor frees it.
    if (!grown) {
        failed_ = true;
        return false;
    }
    data_ = grown;
    cap_ = cap;
    return true;
}

void appendTimestamp(TextBuffer &line) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Milliseconds are cut, not rounded: 7999999 ns gives ".007Z".
    int m = std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    if (m > 0) line.append(text, n + static_cast<size_t>(m));
}

std::string_view withoutLineEnd(const char *message) noexcept {
    std::string_view text = message ? message : "";
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

CharPtr formatText(const char *format, va_list args) noexcept {
    if (!format) return CharPtr(::strdup(""));
    // The measuring pass uses up args, so the second pass needs its own copy.
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    CharPtr text;
    if (n >= 0) {
        text.reset(static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1)));
        if (text) std::vsnprintf(text.get(), static_cast<size_t>(n) + 1, format, again);
    }
    va_end(again);
    return text;
}

int openAppendFile(const char *path) noexcept {
    // Never follow a link: the files are written as root.
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void OutputFile::replace(int fd, bool owned) noexcept {
    std::lock_guard lock(mutex_);
    // Closing under the mutex keeps a descriptor from vanishing in the middle of another thread's
    // line.
    if (owned_) ::close(fd_);
    fd_ = fd;
    owned_ = owned && fd >= 0;
    on_.store(fd >= 0, std::memory_order_relaxed);
}

void OutputFile::write(const TextBuffer &line) noexcept {
    if (line.failed()) return;
    std::lock_guard lock(mutex_);
    // Tested again under the lock, because the file may have been turned off since the caller
    // asked on().
    if (fd_ >= 0) writeAll(fd_, line.data(), line.size());
}

} // namespace cimapi
