// capture.cpp: the per-thread record of what a thread wrote to the trace,
// the error line and the log, and of the objects it reported, so that the
// object manager and the tests can see exactly what one request wrote.

#include "cimapiInternal.h"

#include <deque>
#include <string>

namespace cimapi {
namespace {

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

// One per thread, and defined only here: the other files reach it through
// captureOn and addCaptureEntry, so no file can hold a copy of its own.
struct Capture {
    bool on = false;
    std::deque<CapturedEntry> entries;
};
thread_local Capture capture;

void resetCapture(bool on) noexcept {
    capture.entries.clear();
    capture.entries.shrink_to_fit();
    capture.on = on;
}

// Adds an entry with its function and message texts and whatever `fill`
// copies. When memory runs out the entry is dropped rather than letting an
// exception reach a C caller.
template <typename Fill>
void addEntry(CIMCaptureKind kind, const char *function, const char *message, Fill fill) noexcept {
    try {
        CapturedEntry &e = capture.entries.emplace_back();
        e.function.set(function);
        e.message.set(message);
        fill(e);
        e.view.function = e.function.get();
        e.view.message = e.message.get();
        // Set last: an entry whose texts could not all be copied has none.
        e.view.kind = kind;
    } catch (...) {
        if (!capture.entries.empty() && !capture.entries.back().view.kind) capture.entries.pop_back();
    }
}

} // namespace

bool captureOn() noexcept { return capture.on; }

void addCaptureEntry(CIMCaptureKind kind, const char *function, const char *message, const LogFields *log,
                     int viaCimom) noexcept {
    if (!capture.on) return;
    addEntry(kind, function, message, [&](CapturedEntry &e) {
        if (log) {
            e.domain.set(log->domain);
            e.source.set(log->source);
            e.summary.set(log->summary);
            e.view.category = log->category;
            e.view.severity = log->severity;
            e.view.reserved1 = log->reserved1;
            e.view.reserved2 = log->reserved2;
        }
        e.view.domain = e.domain.get();
        e.view.source = e.source.get();
        e.view.summary = e.summary.get();
        e.view.viaCimom = viaCimom;
    });
}

} // namespace cimapi

using namespace cimapi;

void cim_reportObjects(const char *function, CIMObjectOutcome outcome, uint32_t type, const char *path,
                       int errorNumber, uint64_t count, uint64_t bytes) {
    if (!capture.on) return;
    addEntry(CIM_CAPTURE_OBJECTS, function, path, [&](CapturedEntry &e) {
        e.view.outcome = outcome;
        e.view.type = type;
        e.view.errorNumber = errorNumber;
        e.view.count = count;
        e.view.bytes = bytes;
    });
}

void cim_captureStart(void) { resetCapture(true); }

void cim_captureStop(void) { resetCapture(false); }

size_t cim_captureCount(void) { return capture.entries.size(); }

const CIMCaptureEntry *cim_captureEntry(size_t index) {
    return index < capture.entries.size() ? &capture.entries[index].view : nullptr;
}
