// accountLookup.h: the one way the interface library, the provider and the
// object manager look up an account or a group: a reentrant lookup
// (getpwuid_r, getgrnam_r and the like) called with a buffer that grows
// while the entry does not fit, up to one cap, so that no entry of the user
// database makes a request allocate without bound. Not installed.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <new>

enum class Lookup { found, notFound, outOfMemory };

// An entry and the buffer its texts point into, kept together; one holder
// may serve several lookups in turn, its buffer kept.
template <typename Entry>
struct AccountEntry {
    Entry entry;
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;
};

inline constexpr std::size_t kAccountBufferFallback = 16384;
inline constexpr std::size_t kAccountBufferLimit = std::size_t{1} << 24;

// Calls `call(Entry *, char *buffer, size, Entry **result)`; `sizeName` is
// the sysconf name of the suggested buffer size. An entry larger than the
// cap, like any failure of the lookup itself, is not found.
template <typename Entry, typename Call>
[[nodiscard]] Lookup lookUpAccount(int sizeName, Call call, AccountEntry<Entry> &held, Entry **found) noexcept {
    *found = nullptr;
    if (!held.buffer) {
        long suggested = ::sysconf(sizeName);
        held.size = suggested > 0 ? static_cast<std::size_t>(suggested) : kAccountBufferFallback;
        held.buffer.reset(new (std::nothrow) char[held.size]);
        if (!held.buffer) return Lookup::outOfMemory;
    }
    while (call(&held.entry, held.buffer.get(), held.size, found) == ERANGE && held.size < kAccountBufferLimit) {
        held.size *= 2;
        held.buffer.reset(new (std::nothrow) char[held.size]);
        if (!held.buffer) return Lookup::outOfMemory;
    }
    return *found ? Lookup::found : Lookup::notFound;
}
