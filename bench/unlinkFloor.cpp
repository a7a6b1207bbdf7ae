// unlinkFloor.cpp: the bare descriptor-relative removal. A directory's
// listing is read in chunks and each entry removed as it is read; the
// descriptors open at once are the depth of the tree.
#include "unlinkFloor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace bench {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kChunk = 32768;

bool isDot(const char *name) { return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])); }

bool removeEntry(int dirFd, const char *name, unsigned char type);

// Empties the directory open as fd; the caller closes and removes it.
bool emptyDir(int fd) {
    std::vector<char> chunk(kChunk);
    bool ok = true;
    for (;;) {
        ssize_t n = ::getdents64(fd, chunk.data(), chunk.size());
        if (n <= 0) return ok && n == 0;
        for (ssize_t at = 0; at < n;) {
            auto *d = reinterpret_cast<const struct dirent64 *>(chunk.data() + at);
            at += d->d_reclen;
            if (!isDot(d->d_name)) ok = removeEntry(fd, d->d_name, d->d_type) && ok;
        }
    }
}

bool removeDir(int parentFd, const char *name) {
    int fd = ::openat(parentFd, name, kDirFlags);
    if (fd < 0) return false;
    bool emptied = emptyDir(fd);
    // Closed before it is removed, as any remover that does not keep the
    // whole chain open must.
    ::close(fd);
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && emptied;
}

bool removeEntry(int dirFd, const char *name, unsigned char type) {
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        type = IFTODT(st.st_mode);
    }
    if (type == DT_DIR) return removeDir(dirFd, name);
    return ::unlinkat(dirFd, name, 0) == 0;
}

} // namespace

bool unlinkFloor(const std::string &root) { return removeDir(AT_FDCWD, root.c_str()); }

} // namespace bench
