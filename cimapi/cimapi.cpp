// cimapi.cpp: the CIM interface library: the records and their ownership,
// exceptions, error texts, the authorization check against the policy file,
// the debug trace, the persistent log and the per-thread capture of both.
// Nothing here throws: allocations return null and callers see NULL or 0.

#include "cimapi.h"

#include <fcntl.h>
#include <libintl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

// Exported calls at the end hand their work to helpers in the unnamed namespace. Records are C
// structs that own copies of their texts, and adding a property to an instance or a path passes
// its ownership along. Messages go first to the calling thread's capture, then as one finished
// line to the trace or log descriptor held in the mutex-guarded settings. A rights check joins two
// earlier steps: the thread must have set its principal, and the policy path comes from the
// settings. Policy lines that cannot be parsed come back through the error path, which takes the
// settings mutex itself.
struct CCIMException {
    int code;
    char *text;
    char *function;
};

namespace {

// ---- records -------------------------------------------------------------

// How many records are live, spread over stripes so that threads making and
// freeing records rarely write to a shared cache line; read by summing. A
// thread keeps the stripe it was first given, and needs nothing at its end.
struct alignas(64) RecordCountStripe {
    std::atomic<long> count{0};
};
// Stripes are handed out in turn, so the 65th thread to touch a record shares stripe 0 with the
// first. The count stays right because the add is atomic; sharing costs only speed.
constexpr unsigned kRecordCountStripes = 64;
RecordCountStripe recordCounts[kRecordCountStripes];
std::atomic<unsigned> nextRecordCountStripe{0};

// A record may be freed by another thread than the one that made it, so one stripe can go
// negative: +1 in stripe 3 and -1 in stripe 7 still sum to 0. Only the sum over the stripes has a
// meaning.
void countRecords(long change) noexcept {
    thread_local const unsigned stripe =
        nextRecordCountStripe.fetch_add(1, std::memory_order_relaxed) % kRecordCountStripes;
    recordCounts[stripe].count.fetch_add(change, std::memory_order_relaxed);
}

// The stripes are read one after another without a lock, so the sum is exact only while no other
// thread makes or frees records. Nested records count too: a property embedding an instance with
// two plain properties adds 4, one for itself, one for the instance copy and two for its
// properties.
long liveRecordCount() noexcept {
    long total = 0;
    for (const RecordCountStripe &stripe : recordCounts) total += stripe.count.load(std::memory_order_relaxed);
    return total;
}

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// A copy of a text that may be NULL; false only when the copy failed.
bool copyText(const char *text, char **out) noexcept {
    *out = nullptr;
    if (!text) return true;
    *out = ::strdup(text);
    return *out != nullptr;
}

// Declared ahead because the two record kinds nest: a property owns an instance, which owns
// properties. Copying and freeing therefore recurse to the depth of the nesting.
CCIMInstance *copyInstance(const CCIMInstance *instance) noexcept;
void freeInstance(CCIMInstance *instance) noexcept;

void freeProperty(CCIMProperty *property) noexcept {
    if (!property) return;
    std::free(property->mName);
    std::free(property->mValue);
    freeInstance(property->mEmbeddedInstance);
    std::free(property);
    countRecords(-1);
}

// The property owns a copy of the embedded instance, so a property copied out
// of an instance never points into a record someone else frees.
CCIMProperty *newProperty(const char *name, int type, const char *value, const CCIMInstance *embedded,
                          int isKey) noexcept {
    // A property must have a name, while value and embedded may be null. The caller keeps its own
    // embedded instance and still has to free it.
    if (!name) return nullptr;
    auto *p = static_cast<CCIMProperty *>(std::calloc(1, sizeof(CCIMProperty)));
    if (!p) return nullptr;
    // Counted before the texts are copied, because the failure path below goes through
    // freeProperty, which counts one down.
    countRecords(1);
    p->mPropertyType = type;
    p->mKeyProperty = isKey;
    bool ok = copyText(name, &p->mName) && copyText(value, &p->mValue);
    if (ok && embedded) {
        p->mEmbeddedInstance = copyInstance(embedded);
        ok = p->mEmbeddedInstance != nullptr;
    }
    // A half-built property can go through the ordinary free: calloc left the members not yet set
    // null, and both free and freeInstance accept null.
    if (!ok) {
        freeProperty(p);
        return nullptr;
    }
    return p;
}

CCIMProperty *copyProperty(const CCIMProperty *p) noexcept {
    return newProperty(p->mName, p->mPropertyType, p->mValue, p->mEmbeddedInstance, p->mKeyProperty);
}

// Frees the properties along with their nodes, so whoever adds a property to a list gives it up.
// The next pointer is read before the node holding it is freed.
void freeList(CCIMPropertyList *node) noexcept {
    while (node) {
        CCIMPropertyList *next = node->mNext;
        freeProperty(node->mDataObject);
        std::free(node);
        node = next;
    }
}

// Appends a node holding the property; on failure nothing changes.
bool appendNode(CCIMPropertyList **head, CCIMPropertyList **last, CCIMProperty *property) noexcept {
    auto *node = static_cast<CCIMPropertyList *>(std::calloc(1, sizeof(CCIMPropertyList)));
    if (!node) return false;
    node->mDataObject = property;
    // A null last node means the list is empty, so the new node becomes its head. Callers must
    // pass the true last node: an earlier one would have its mNext overwritten and the nodes
    // behind it lost.
    if (*last) (*last)->mNext = node;
    else *head = node;
    *last = node;
    return true;
}

// Counted only once the name is copied, so the failure path frees the bare struct directly and
// leaves the count alone.
CCIMInstance *newInstance(const char *className) noexcept {
    if (!className) return nullptr;
    auto *inst = static_cast<CCIMInstance *>(std::calloc(1, sizeof(CCIMInstance)));
    if (!inst) return nullptr;
    inst->mName = ::strdup(className);
    if (!inst->mName) {
        std::free(inst);
        return nullptr;
    }
    countRecords(1);
    return inst;
}

void freeInstance(CCIMInstance *instance) noexcept {
    if (!instance) return;
    freeList(instance->mProperties);
    std::free(instance->mName);
    std::free(instance);
    countRecords(-1);
}

// On true the instance owns the property and frees it with itself; on false the caller still owns
// it. Names are not checked for duplicates, so a second property of the same name is simply
// appended.
bool addToInstance(CCIMInstance *instance, CCIMProperty *property) noexcept {
    if (!instance || !property || !property->mName) return false;
    return appendNode(&instance->mProperties, &instance->mLast, property);
}

// A deep copy in the original order: each property is copied with its texts and any embedded
// instance. It is all or nothing, so one failed allocation frees what was built and gives null.
CCIMInstance *copyInstance(const CCIMInstance *instance) noexcept {
    CCIMInstance *copy = newInstance(instance->mName);
    if (!copy) return nullptr;
    for (const CCIMPropertyList *n = instance->mProperties; n; n = n->mNext) {
        if (!n->mDataObject) continue;
        CCIMProperty *p = copyProperty(n->mDataObject);
        if (!p || !addToInstance(copy, p)) {
            // The property did not get into the copy's list, so freeing the copy would not reach
            // it. When its own copying failed it is null and this call does nothing.
            freeProperty(p);
            freeInstance(copy);
            return nullptr;
        }
    }
    return copy;
}

// Property names compare in ASCII whatever the process's locale says.
bool sameName(const char *a, const char *b) noexcept {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        // Only A to Z are folded, so "Name" equals "NAME", while bytes above 0x7f must match
        // exactly. Working on unsigned char keeps those bytes from comparing as negative numbers.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
        if (!x) return true;
    }
}

// Gives the first property of that name as an independent copy, which the caller must free and
// whose changes do not reach the instance. Null means either no such property or a failed copy.
CCIMProperty *findPropertyCopy(const CCIMInstance *instance, const char *name) noexcept {
    if (!instance || !name) return nullptr;
    for (const CCIMPropertyList *n = instance->mProperties; n; n = n->mNext) {
        const CCIMProperty *p = n->mDataObject;
        if (p && p->mName && sameName(p->mName, name)) return copyProperty(p);
    }
    return nullptr;
}

// Walks from the head, counting the index down: for index 2 the test sees 2, 1, 0 and stops at the
// third node. The result still belongs to the instance, unlike the copy findPropertyCopy gives,
// and must not be freed by the caller.
const CCIMProperty *propertyAt(const CCIMInstance *instance, size_t index) noexcept {
    if (!instance) return nullptr;
    for (const CCIMPropertyList *n = instance->mProperties; n; n = n->mNext) {
        if (index-- == 0) return n->mDataObject;
    }
    return nullptr;
}

CCIMObjectPath *newObjectPath(const char *className, const char *nameSpace) noexcept {
    if (!className) return nullptr;
    auto *path = static_cast<CCIMObjectPath *>(std::calloc(1, sizeof(CCIMObjectPath)));
    if (!path) return nullptr;
    if (!copyText(className, &path->mName) || !copyText(nameSpace, &path->mNameSpace)) {
        std::free(path->mName);
        std::free(path);
        return nullptr;
    }
    countRecords(1);
    return path;
}

// A path's last key is found by walking the list at each call, where an instance uses its stored
// mLast. Ownership passes as in addToInstance: to the path on true, not at all on false.
bool addKey(CCIMObjectPath *path, CCIMProperty *property) noexcept {
    if (!path || !property || !property->mName) return false;
    CCIMPropertyList *last = path->mKeyProperties;
    while (last && last->mNext) last = last->mNext;
    return appendNode(&path->mKeyProperties, &last, property);
}

void freeObjectPath(CCIMObjectPath *path) noexcept {
    if (!path) return;
    freeList(path->mKeyProperties);
    std::free(path->mName);
    std::free(path->mNameSpace);
    std::free(path);
    countRecords(-1);
}

// Text and function may each be null and are then kept as null, which the getters return. Only a
// failed copy makes the whole call fail.
CCIMException *newException(int code, const char *text, const char *function) noexcept {
    auto *e = static_cast<CCIMException *>(std::calloc(1, sizeof(CCIMException)));
    if (!e) return nullptr;
    e->code = code;
    if (!copyText(text, &e->text) || !copyText(function, &e->function)) {
        std::free(e->text);
        std::free(e);
        return nullptr;
    }
    countRecords(1);
    return e;
}

void freeException(CCIMException *e) noexcept {
    if (!e) return;
    std::free(e->text);
    std::free(e->function);
    std::free(e);
    countRecords(-1);
}

// ---- settings ------------------------------------------------------------

constexpr const char kDefaultPolicyFile[] = "/etc/cimom/policy";
constexpr off_t kPolicyMaxSize = 1 << 20;

// Process-wide settings; every access holds the mutex, except the trace
// flag, which lets a trace that is off cost one load per call.
struct Settings {
    std::mutex mutex;
    int traceFd = -1;
    bool traceOwned = false;
    int logFd = -1;
    // Held in place so setting a policy path cannot fail half-way; a path
    // too long to open grants nothing.
    char policyPath[PATH_MAX] = {};
    bool policyTooLong = false;
};
Settings settings;
// Read without the mutex, so it is only a hint. A thread that sees an outdated true builds a line
// for nothing, since emitLine looks at the descriptor again under the mutex and drops the line
// when it is -1.
std::atomic<bool> traceOn{false};

int openAppendFile(const char *path) noexcept {
    // Never follow a link: the files are written as root.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd;
}

// ---- line building -------------------------------------------------------

// A growing text that records an allocation failure instead of throwing.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer &) = delete;
    TextBuffer &operator=(const TextBuffer &) = delete;
    ~TextBuffer() { std::free(data_); }

    // After one failed allocation every later append does nothing, so a line can be built without
    // checking each step. The single check of failed() in emitLine then drops the whole line
    // instead of writing part of it.
    void append(const char *text, size_t n) noexcept {
        if (!reserve(n)) return;
        std::memcpy(data_ + len_, text, n);
        len_ += n;
    }
    void append(std::string_view text) noexcept { append(text.data(), text.size()); }
    // Control bytes (and the backslash that introduces an escape) become
    // \xNN so a client's text cannot start a forged line of its own.
    void appendEscaped(std::string_view text) noexcept {
        static constexpr char kHex[] = "0123456789abcdef";
        for (char c : text) {
            auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b == 0x7f || b == '\\') {
                const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xf]};
                append(esc, sizeof esc);
            } else {
                append(&c, 1);
            }
        }
    }
    void appendNumber(long value) noexcept {
        char digits[24];
        int n = std::snprintf(digits, sizeof digits, "%ld", value);
        if (n > 0) append(digits, static_cast<size_t>(n));
    }
    bool failed() const noexcept { return failed_; }
    const char *data() const noexcept { return data_; }
    size_t size() const noexcept { return len_; }

private:
    // Capacity starts at 128 and doubles until the text fits: a first append of 200 bytes gets
    // 256. When realloc fails the old block remains in data_, where the destructor frees it.
    bool reserve(size_t n) noexcept {
        if (failed_) return false;
        if (len_ + n <= cap_) return true;
        size_t cap = cap_ ? cap_ : 128;
        while (cap < len_ + n) cap *= 2;
        auto *grown = static_cast<char *>(std::realloc(data_, cap));
        if (!grown) {
            failed_ = true;
            return false;
        }
        data_ = grown;
        cap_ = cap;
        return true;
    }

    char *data_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    bool failed_ = false;
};

// UTC with milliseconds. The nanoseconds are divided down and padded to three digits, so 7654321
// ns gives ".007Z".
void appendTimestamp(TextBuffer &line) noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    int m = std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    if (m > 0) line.append(text, n + static_cast<size_t>(m));
}

// A message's own line end is the line's end, so it is not written twice.
std::string_view withoutLineEnd(const char *message) noexcept {
    std::string_view text = message ? message : "";
    // Just one line end is dropped. Any other is escaped later, so "a\n\n" is written as "a\x0a"
    // and still takes up one line.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// The formatted text in a buffer sized to fit, or null.
CharPtr formatText(const char *format, va_list args) noexcept {
    if (!format) return CharPtr(::strdup(""));
    // The formatter runs twice, first to measure and then to write. The first run uses up args, so
    // the second needs its own copy, taken before it.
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

// A write may take only part of the data, so the loop goes on from where it stopped and retries
// after a signal. Any other error, or a write of 0 bytes, ends it silently: a log that cannot be
// written does not fail the call that logged.
void writeAll(int fd, const char *data, size_t n) noexcept {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

enum class Sink { trace, log };

// One line, written with one write() under the settings mutex so lines of
// different threads never interleave.
void emitLine(Sink sink, const TextBuffer &line) noexcept {
    if (line.failed()) return;
    // The mutex is held through the write as well as the lookup, so setTraceFile or setLogFile
    // cannot close the descriptor while a line is going out to it.
    std::lock_guard lock(settings.mutex);
    int fd = sink == Sink::trace ? settings.traceFd : settings.logFd;
    if (fd >= 0) writeAll(fd, line.data(), line.size());
}

// Spares building a line nobody wants. The log may be switched between this check and the write,
// so emitLine reads the descriptor afresh.
bool logFileOn() noexcept {
    std::lock_guard lock(settings.mutex);
    return settings.logFd >= 0;
}

// "<time> [<thread>] <marker><function>: <message>\n"
void traceLine(const char *marker, const char *function, const char *message) noexcept {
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
    emitLine(Sink::trace, line);
}

// ---- capture -------------------------------------------------------------

// A text kept as given, NULL included.
struct OwnedText {
    std::string text;
    bool null = true;
    void set(const char *value) {
        null = value == nullptr;
        if (value) text = value;
    }
    const char *get() const noexcept { return null ? nullptr : text.c_str(); }
};

// Built in place in the deque and never moved, so the view's pointers into
// the strings stay valid.
struct CapturedEntry {
    OwnedText function, message, domain, source, summary;
    CIMCaptureEntry view{};
};

struct Capture {
    bool on = false;
    std::deque<CapturedEntry> entries;
};
// Each thread records only its own messages and needs no lock. Code that runs a request on another
// thread must start and read the capture on that thread.
thread_local Capture capture;

struct LogFields {
    const char *domain, *source, *summary;
    int category, severity, reserved1, reserved2;
};

void record(CIMCaptureKind kind, const char *function, const char *message, const LogFields *log = nullptr,
            int viaCimom = 0) noexcept {
    if (!capture.on) return;
    // The capture is a test aid: when memory runs out the entry is dropped
    // rather than letting an exception reach a C caller.
    try {
        CapturedEntry &e = capture.entries.emplace_back();
        e.function.set(function);
        e.message.set(message);
        if (log) {
            e.domain.set(log->domain);
            e.source.set(log->source);
            e.summary.set(log->summary);
            e.view.category = log->category;
            e.view.severity = log->severity;
            e.view.reserved1 = log->reserved1;
            e.view.reserved2 = log->reserved2;
        }
        // The pointers are taken after all the texts are set, since a later assignment could move
        // a string's characters and leave the view pointing at the old ones.
        e.view.function = e.function.get();
        e.view.message = e.message.get();
        e.view.domain = e.domain.get();
        e.view.source = e.source.get();
        e.view.summary = e.summary.get();
        e.view.viaCimom = viaCimom;
        // Set last: an entry whose texts could not all be copied has none.
        e.view.kind = kind;
    } catch (...) {
        // If emplace_back itself threw, the last entry is an earlier, finished one whose kind is
        // set, and it stays. Only an entry cut short while being filled is removed.
        if (!capture.entries.empty() && !capture.entries.back().view.kind) capture.entries.pop_back();
    }
}

// Stopping clears the entries just as starting does, so they must be read before the stop.
// Pointers from cim_captureEntry end here too, although adding further entries leaves them valid.
void resetCapture(bool on) noexcept {
    capture.entries.clear();
    capture.entries.shrink_to_fit();
    capture.on = on;
}

// ---- debug, error and log lines -------------------------------------------

void debugMessage(const char *function, const char *message, int viaCimom) noexcept {
    record(CIM_CAPTURE_DEBUG, function, message, nullptr, viaCimom);
    if (traceOn.load(std::memory_order_relaxed)) traceLine("", function, message);
}

void errorMessage(const char *function, const char *message) noexcept {
    record(CIM_CAPTURE_ERROR, function, message);
    if (traceOn.load(std::memory_order_relaxed)) traceLine("ERROR ", function, message);
    if (!logFileOn()) return;
    TextBuffer line;
    appendTimestamp(line);
    line.append(" ERROR ");
    line.appendEscaped(function ? function : "");
    line.append(": ");
    line.appendEscaped(withoutLineEnd(message));
    line.append("\n", 1);
    emitLine(Sink::log, line);
}

// "<time> <domain> <source> <category> <severity> <r1> <r2> <summary>: <detail>\n"
void logEntry(const LogFields &f, const char *detail) noexcept {
    record(CIM_CAPTURE_LOG, nullptr, detail, &f);
    if (!logFileOn()) return;
    TextBuffer line;
    appendTimestamp(line);
    for (const char *text : {f.domain, f.source}) {
        line.append(" ");
        line.appendEscaped(text ? text : "");
    }
    for (int number : {f.category, f.severity, f.reserved1, f.reserved2}) {
        line.append(" ");
        line.appendNumber(number);
    }
    line.append(" ");
    line.appendEscaped(f.summary ? f.summary : "");
    line.append(": ");
    line.appendEscaped(withoutLineEnd(detail));
    line.append("\n", 1);
    emitLine(Sink::log, line);
}

// ---- principal and authorization -------------------------------------------

struct Principal {
    bool known = false;
    uid_t uid = 0;
    CharPtr name;
};
// Belongs to the thread: cim_setPrincipal must run on the same thread as the cim_checkRights calls
// it is meant for. A thread that never set one is granted nothing.
thread_local Principal principal;

int setPrincipal(const char *userName) noexcept {
    // The old principal is dropped before the lookup, so a failed change leaves the thread with no
    // rights rather than those of the previous user.
    principal.known = false;
    principal.name.reset();
    if (!userName) return 0;
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
    for (; size <= (1u << 20); size *= 2) {
        CharPtr buffer(static_cast<char *>(std::malloc(size)));
        if (!buffer) return -1;
        passwd entry{};
        passwd *found = nullptr;
        int rc = ::getpwnam_r(userName, &entry, buffer.get(), size, &found);
        // The buffer was too small: it is freed at the end of this pass and the next one doubles
        // it, as in 1024, 2048, 4096, up to 1 MiB. Beyond that the lookup fails.
        if (rc == ERANGE) continue;
        if (rc != 0 || !found) return -1;
        // The entry's name points into the buffer, which is freed on return, so it is copied. The
        // stored name is the user database's spelling, and the policy is compared with that.
        principal.name.reset(::strdup(found->pw_name));
        if (!principal.name) return -1;
        principal.uid = found->pw_uid;
        principal.known = true;
        return 0;
    }
    return -1;
}

// No '\n' here, since the policy is split at it beforehand. With '\r' included, a file with CRLF
// line ends reads the same as one without.
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool hasSpace(std::string_view s) noexcept {
    for (char c : s) {
        if (isSpace(c)) return true;
    }
    return false;
}

// "*" grants everything, "a.b.*" everything below "a.b.", anything else itself.
bool itemGrants(std::string_view item, std::string_view authorization) noexcept {
    if (item == "*") return true;
    if (item.size() >= 2 && item.ends_with(".*")) {
        // Drops just the star and keeps the dot: "a.b.*" gives "a.b.", which grants "a.b.c" but
        // neither "a.b" nor "a.bc". The size test also refuses the bare "a.b.".
        std::string_view family = item.substr(0, item.size() - 1);
        return authorization.size() > family.size() && authorization.starts_with(family);
    }
    return item == authorization;
}

enum class LineResult { malformed, noGrant, grants };

// "user: auth[, auth...]"; a '#' starts a comment.
LineResult checkPolicyLine(std::string_view line, std::string_view user, std::string_view authorization) noexcept {
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) return LineResult::noGrant;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return LineResult::malformed;
    std::string_view name = trim(line.substr(0, colon));
    if (name.empty() || hasSpace(name)) return LineResult::malformed;
    std::string_view rest = line.substr(colon + 1);
    bool grants = false;
    // The whole list is parsed before the answer is given, so a bad item voids its line even after
    // a match: "op: a.b," ends in an empty item and grants nothing. For the same reason "op:"
    // alone is malformed.
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        if (item.empty() || hasSpace(item)) return LineResult::malformed;
        grants = grants || itemGrants(item, authorization);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return grants && name == user ? LineResult::grants : LineResult::noGrant;
}

// The whole policy file, or null when it cannot be read: not a regular
// file, larger than the cap, or failing to open or read.
CharPtr readPolicyFile(const char *path, size_t *size) noexcept {
    // No O_NOFOLLOW: an administrator may keep the policy behind a link.
    // O_NONBLOCK so a FIFO put in its place cannot stall the check.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st{};
    CharPtr data;
    // The type and size are checked on the open descriptor, so they describe the very file being
    // read. The extra byte keeps malloc from being asked for 0, so an empty file gives a non-null
    // result of size 0, distinct from a failed read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kPolicyMaxSize) {
        data.reset(static_cast<char *>(std::malloc(static_cast<size_t>(st.st_size) + 1)));
    }
    size_t want = data ? static_cast<size_t>(st.st_size) : 0, used = 0;
    while (data && used < want) {
        ssize_t n = ::read(fd, data.get() + used, want - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) data.reset();
        // End of file before the expected size means the file shrank meanwhile; what was read so
        // far is kept. After a read error data is already null and the result is a failure.
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    *size = used;
    return data;
}

void reportMalformed(const char *path, size_t lineNumber) noexcept {
    char message[PATH_MAX + 64];
    std::snprintf(message, sizeof message, "%s:%zu: malformed policy line", path, lineNumber);
    errorMessage("cim_checkRights", message);
}

// Every line is read, so each malformed line is reported whatever it grants.
bool policyGrants(const char *path, std::string_view user, std::string_view authorization) noexcept {
    size_t size = 0;
    CharPtr data = readPolicyFile(path, &size);
    if (!data) return false;
    std::string_view text(data.get(), size);
    // A UTF-8 byte order mark would otherwise become part of the first line's user name and keep
    // it from matching.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    bool granted = false;
    for (size_t lineNumber = 1; !text.empty(); ++lineNumber) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A NUL byte is no part of a policy text: the line is malformed.
        LineResult r = line.find('\0') == std::string_view::npos ? checkPolicyLine(line, user, authorization)
                                                                  : LineResult::malformed;
        if (r == LineResult::malformed) reportMalformed(path, lineNumber);
        // Grants only add up: one matching line is enough, no line can take a right away, and a
        // malformed line voids nothing but itself.
        granted = granted || r == LineResult::grants;
    }
    return granted;
}

// The class name must be given but plays no part in the decision, which rests on the principal and
// the authorization alone. Whatever keeps the policy from being read ends in 0.
int checkRights(const char *className, const char *authorization) noexcept {
    if (!className || !authorization || !principal.known) return 0;
    // Root's uid was resolved when the principal was set: no file, no lookup.
    if (principal.uid == 0) return 1;
    char path[PATH_MAX];
    {
        // The path is copied and the mutex released before the policy is read. Reporting a
        // malformed line locks the same mutex in errorMessage, so holding it here would deadlock
        // the thread.
        std::lock_guard lock(settings.mutex);
        if (settings.policyTooLong) return 0;
        const char *chosen = settings.policyPath[0] ? settings.policyPath : kDefaultPolicyFile;
        std::memcpy(path, chosen, std::strlen(chosen) + 1);
    }
    return policyGrants(path, principal.name.get(), authorization) ? 1 : 0;
}

void setPolicyFile(const char *path) noexcept {
    std::lock_guard lock(settings.mutex);
    size_t n = path ? std::strlen(path) : 0;
    // The closing NUL must fit too: with a PATH_MAX of 4096, a path of 4095 characters is kept and
    // one of 4096 is not. The flag makes checkRights refuse, where the emptied path alone would
    // have meant the default file. Null or "" does select that default.
    settings.policyTooLong = n >= sizeof settings.policyPath;
    settings.policyPath[0] = '\0';
    if (path && !settings.policyTooLong) std::memcpy(settings.policyPath, path, n + 1);
}

// ---- settings of the trace and the log ------------------------------------

int setTraceFile(const char *path) noexcept {
    // The new file is opened before the old one is touched, so a failed open returns -1 and leaves
    // the running trace as it was. A null path turns the trace off.
    int fd = -1;
    bool owned = false;
    if (path && std::strcmp(path, "-") == 0) {
        fd = STDERR_FILENO;
    } else if (path) {
        fd = openAppendFile(path);
        if (fd < 0) return -1;
        owned = true;
    }
    std::lock_guard lock(settings.mutex);
    // Standard error is borrowed, not opened here, so it is never marked as owned and stays open
    // when the trace moves elsewhere.
    if (settings.traceOwned) ::close(settings.traceFd);
    settings.traceFd = fd;
    settings.traceOwned = owned;
    traceOn.store(fd >= 0, std::memory_order_relaxed);
    return 0;
}

// Works like setTraceFile, but "-" has no special meaning and names an ordinary file. Any
// descriptor held was therefore opened here, and no ownership flag is needed.
int setLogFile(const char *path) noexcept {
    int fd = -1;
    if (path) {
        fd = openAppendFile(path);
        if (fd < 0) return -1;
    }
    std::lock_guard lock(settings.mutex);
    if (settings.logFd >= 0) ::close(settings.logFd);
    settings.logFd = fd;
    return 0;
}

} // namespace

// ---- the exported calls ----------------------------------------------------

int cim_checkRights(const char *className, const char *authorization, void *) {
    return checkRights(className, authorization);
}

CCIMInstance *cim_createInstance(const char *className) { return newInstance(className); }

CCIMProperty *cim_createProperty(const char *name, int type, const char *value, CCIMInstance *embedded,
                                 int isKey) {
    return newProperty(name, type, value, embedded, isKey);
}

int cim_addProperty(CCIMInstance *instance, CCIMProperty *property) {
    return addToInstance(instance, property) ? 1 : 0;
}

CCIMProperty *cim_getProperty(CCIMInstance *instance, const char *name) {
    return findPropertyCopy(instance, name);
}

void cim_freeProperty(CCIMProperty *property) { freeProperty(property); }

void cim_freeInstance(CCIMInstance *instance) { freeInstance(instance); }

void cim_freeCIMException(CCIMException *exception) { freeException(exception); }

const char *cim_getErrorText(const char *domain, const char *message) {
    if (!message) return nullptr;
    // When there is no translation, dgettext returns the message pointer it was given. The result
    // is not the caller's to free and may live only as long as that message.
    return ::dgettext(domain, message);
}

CCIMException *cim_createException(int code, const char *text, const char *function) {
    return newException(code, text, function);
}

void cim_logDebug(const char *function, const char *format, ...) {
    // Leaves before any formatting when neither the capture nor the trace wants the message, so
    // debug calls cost little in normal running.
    if (!capture.on && !traceOn.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    CharPtr message = formatText(format, args);
    va_end(args);
    if (message) debugMessage(function, message.get(), 0);
}

void cimom_logDebug(const char *function, const char *message) { debugMessage(function, message, 1); }

void cim_logError(const char *function, const char *message) { errorMessage(function, message); }

void cim_writeLog(const char *domain, const char *source, int category, int severity, int reserved1,
                  const char *summary, int reserved2, const char *detailFormat, ...) {
    va_list args;
    va_start(args, detailFormat);
    CharPtr detail = formatText(detailFormat, args);
    va_end(args);
    // The arguments arrive with the summary between the two reserved numbers, while LogFields
    // lists its texts first and then its numbers. The braces fill it by position, so a change to
    // the field order must be made here too.
    if (detail) logEntry({domain, source, summary, category, severity, reserved1, reserved2}, detail.get());
}

int cim_getExceptionCode(const CCIMException *exception) { return exception ? exception->code : 0; }

const char *cim_getExceptionText(const CCIMException *exception) { return exception ? exception->text : nullptr; }

const char *cim_getExceptionFunction(const CCIMException *exception) {
    return exception ? exception->function : nullptr;
}

CCIMObjectPath *cim_createObjectPath(const char *className, const char *nameSpace) {
    return newObjectPath(className, nameSpace);
}

int cim_addKey(CCIMObjectPath *path, CCIMProperty *property) { return addKey(path, property) ? 1 : 0; }

void cim_freeObjectPath(CCIMObjectPath *path) { freeObjectPath(path); }

// Counts list nodes, just as propertyAt does, so each index below the count reaches a node. A null
// instance counts 0.
size_t cim_propertyCount(const CCIMInstance *instance) {
    size_t count = 0;
    for (const CCIMPropertyList *n = instance ? instance->mProperties : nullptr; n; n = n->mNext) ++count;
    return count;
}

const CCIMProperty *cim_propertyAt(const CCIMInstance *instance, size_t index) {
    return propertyAt(instance, index);
}

int cim_setPrincipal(const char *userName) { return setPrincipal(userName); }

void cim_setPolicyFile(const char *path) { setPolicyFile(path); }

int cim_setTraceFile(const char *path) { return setTraceFile(path); }

int cim_setLogFile(const char *path) { return setLogFile(path); }

void cim_captureStart(void) { resetCapture(true); }

void cim_captureStop(void) { resetCapture(false); }

size_t cim_captureCount(void) { return capture.entries.size(); }

const CIMCaptureEntry *cim_captureEntry(size_t index) {
    return index < capture.entries.size() ? &capture.entries[index].view : nullptr;
}

long cim_liveRecords(void) { return liveRecordCount(); }
