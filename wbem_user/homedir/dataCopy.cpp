// dataCopy.cpp: the bytes of one regular file copied into a new one: inside
// the kernel where it can, by reading and writing where it cannot, holes
// kept as holes.
#include "dataCopy.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace datacopy {
namespace {

constexpr std::size_t kCopyChunk = 8192;

// Writes all n bytes, continuing after short writes and interruptions.
int writeAll(int fd, const char *buf, std::size_t n) noexcept {
    while (n > 0) {
        ssize_t done = ::write(fd, buf, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return -1;
        buf += done;
        n -= static_cast<std::size_t>(done);
    }
    return 0;
}

// Copies bytes [from, to) of `in` to the same offsets of `out` by reading
// and writing; with `to` -1, all of `in` from the start, where both files
// stand. Returns the offset the copy reached, or -1 with errno set.
off_t copyByReading(int in, int out, off_t from, off_t to) noexcept {
    if (to >= 0 && (::lseek(in, from, SEEK_SET) != from || ::lseek(out, from, SEEK_SET) != from)) return -1;
    char buf[kCopyChunk];
    off_t at = from;
    while (to < 0 || at < to) {
        std::size_t want = to < 0 || to - at > off_t{kCopyChunk} ? kCopyChunk : static_cast<std::size_t>(to - at);
        ssize_t n = ::read(in, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0 ? at : -1;
        if (writeAll(out, buf, static_cast<std::size_t>(n)) != 0) return -1;
        at += n;
    }
    return at;
}

// Whether copy_file_range failed because the kernel cannot copy between
// these two files, rather than because reading or writing failed.
bool kernelCannotCopy(int err) noexcept { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Copies bytes [from, to) of `in` to the same offsets of `out` inside the
// kernel, or by reading and writing where the kernel cannot. A file that
// shrank meanwhile is copied as far as it goes. Returns the offset the copy
// reached, or -1 with errno set.
off_t copySegment(int in, int out, off_t from, off_t to) noexcept {
    loff_t inAt = from, outAt = from;
    while (inAt < to) {
        ssize_t n = ::copy_file_range(in, &inAt, out, &outAt, static_cast<std::size_t>(to - inAt), 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (inAt == from && kernelCannotCopy(errno)) return copyByReading(in, out, from, to);
        return -1;
    }
    return outAt;
}

} // namespace

// Copies the bytes of the regular file `in`, of status st, into the new
// empty file `out`. Up to the size the status gave; a file whose status
// gives no size (as some kernel files do) is read to its end. A file with
// fewer blocks than its size may hold holes, which stay holes: only its
// data is copied, and the copy is given the whole size. Returns the size of
// the copy, or -1 with errno set.
off_t copyData(int in, int out, const struct stat &st) noexcept {
    if (st.st_size == 0) return copyByReading(in, out, 0, -1);
    if (st.st_blocks * 512 >= st.st_size) return copySegment(in, out, 0, st.st_size);
    for (off_t at = 0; at < st.st_size;) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break; // nothing but a hole from here
        if (data < 0) return -1;
        if (data >= st.st_size) break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return -1;
        hole = std::min(hole, st.st_size);
        if (copySegment(in, out, data, hole) < 0) return -1;
        at = hole;
    }
    return ::ftruncate(out, st.st_size) == 0 ? st.st_size : -1;
}

} // namespace datacopy
