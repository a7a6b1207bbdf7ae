// skeletonTrees.cpp: writes the benchmark's skeleton trees from a seeded
// generator, so every run and every machine copies the same bytes, and
// counts and removes trees without following links.
#include "skeletonTrees.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "resources.h"

namespace bench {
namespace {

// splitmix64: small, fast and identical everywhere.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }

private:
    std::uint64_t state_;
};

[[noreturn]] void fail(const char *what, const std::string &path) {
    throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

constexpr std::size_t kChunk = 64 * 1024;

class TreeWriter {
public:
    TreeWriter(std::uint64_t seed, std::string root) : rng_(seed), root_(std::move(root)) {}

    Rng &rng() { return rng_; }
    const TreeStats &stats() const { return stats_; }

    void dir(const std::string &rel, mode_t mode) {
        std::string path = rel.empty() ? root_ : root_ + "/" + rel;
        if (::mkdir(path.c_str(), 0700) != 0) fail("mkdir", path);
        if (::chmod(path.c_str(), mode) != 0) fail("chmod", path);
        ++stats_.dirs;
    }

    void file(const std::string &rel, std::uint64_t size, mode_t mode) {
        std::string path = root_ + "/" + rel;
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) fail("open", path);
        for (std::uint64_t left = size; left > 0;) {
            std::size_t n = std::min<std::uint64_t>(left, kChunk);
            fillChunk(n);
            writeAll(fd.get(), n, path);
            left -= n;
        }
        if (::fchmod(fd.get(), mode) != 0) fail("fchmod", path);
        if (::close(fd.release()) != 0) fail("close", path);
        ++stats_.files;
        stats_.bytes += size;
    }

    // Mostly 0644, some private, a few executable: what skeletons hold.
    mode_t fileMode() {
        std::uint64_t r = rng_.between(0, 99);
        return r < 85 ? 0644 : r < 95 ? 0600 : 0755;
    }
    mode_t dirMode() { return rng_.between(0, 9) == 0 ? 0700 : 0755; }

private:
    void fillChunk(std::size_t n) {
        buf_.resize((n + 7) / 8);
        for (auto &w : buf_) w = rng_.next();
    }
    void writeAll(int fd, std::size_t n, const std::string &path) {
        const char *p = reinterpret_cast<const char *>(buf_.data());
        while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail("write", path);
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    Rng rng_;
    std::string root_;
    TreeStats stats_;
    std::vector<std::uint64_t> buf_;
};

// The three files the provider renames to dot files sit at the top of every
// tree, so every create request does its renames.
constexpr const char *kInitFiles[] = {"local.login", "local.profile", "local.cshrc"};

void writeInitFiles(TreeWriter &w) {
    for (const char *name : kInitFiles) w.file(name, w.rng().between(200, 4096), 0644);
}

void buildSmall(TreeWriter &w) {
    constexpr const char *kOthers[] = {".bashrc", ".inputrc", ".bash_logout", "README"};
    w.dir("", 0755);
    writeInitFiles(w);
    for (const char *name : kOthers) w.file(name, w.rng().between(200, 4096), w.fileMode());
    w.dir(".config", 0755);
    w.file(".config/settings", w.rng().between(200, 4096), 0600);
}

// Files spread round-robin over the listed directories, named by index.
template <typename SizeFn>
void spreadFiles(TreeWriter &w, const std::vector<std::string> &dirs, std::uint64_t count, SizeFn size) {
    char name[32];
    for (std::uint64_t i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "/file%06llu.dat", static_cast<unsigned long long>(i));
        w.file(dirs[i % dirs.size()] + name, size(), w.fileMode());
    }
}

// Two levels: 5 directories of 9 subdirectories each, 50 in all, 1,000 files.
void buildMedium(TreeWriter &w) {
    std::vector<std::string> dirs;
    w.dir("", 0755);
    for (int top = 0; top < 5; ++top) {
        std::string t = "proj" + std::to_string(top);
        w.dir(t, w.dirMode());
        dirs.push_back(t);
        for (int sub = 0; sub < 9; ++sub) {
            std::string s = t + "/sub" + std::to_string(sub);
            w.dir(s, w.dirMode());
            dirs.push_back(s);
        }
    }
    writeInitFiles(w);
    spreadFiles(w, dirs, 1000 - std::size(kInitFiles), [&] { return w.rng().between(1024, 16384); });
}

// The medium tree with one 8 MiB file in each of ten of its directories,
// where the copy of the bytes outweighs the making of the objects.
void buildMixed(TreeWriter &w) {
    buildMedium(w);
    for (int i = 0; i < 10; ++i)
        w.file("proj" + std::to_string(i % 5) + "/sub" + std::to_string(i / 5) + "/bulk.bin", 8ULL << 20, 0644);
}

// Three levels: 10 x 9 x 10, 1,000 directories, 100,000 files of mostly 1 to
// 4 KiB, and one 8 MiB file in each top directory.
void buildLarge(TreeWriter &w) {
    constexpr std::uint64_t kBig = 8ULL << 20;
    std::vector<std::string> dirs;
    w.dir("", 0755);
    for (int top = 0; top < 10; ++top) {
        std::string t = "area" + std::to_string(top);
        w.dir(t, 0755);
        dirs.push_back(t);
        for (int mid = 0; mid < 9; ++mid) {
            std::string m = t + "/group" + std::to_string(mid);
            w.dir(m, w.dirMode());
            dirs.push_back(m);
            for (int leaf = 0; leaf < 10; ++leaf) {
                std::string l = m + "/leaf" + std::to_string(leaf);
                w.dir(l, 0755);
                dirs.push_back(l);
            }
        }
        w.file(t + "/bulk.bin", kBig, 0644);
    }
    writeInitFiles(w);
    std::uint64_t small = 100000 - std::size(kInitFiles) - 10;
    spreadFiles(w, dirs, small, [&] {
        return w.rng().between(0, 19) == 0 ? w.rng().between(4097, 8192) : w.rng().between(1024, 4096);
    });
}

// A chain 200 directories deep with one small file at each level.
void buildDeep(TreeWriter &w) {
    w.dir("", 0755);
    writeInitFiles(w);
    std::string rel;
    char name[16];
    for (int level = 1; level <= 200; ++level) {
        std::snprintf(name, sizeof name, "level%03d", level);
        rel += (rel.empty() ? "" : "/") + std::string(name);
        w.dir(rel, 0755);
        w.file(rel + "/note.txt", w.rng().between(512, 2048), w.fileMode());
    }
}

struct Shape {
    std::string_view name;
    std::uint64_t seed;
    void (*build)(TreeWriter &);
};
constexpr Shape kShapes[] = {
    {"small", 0x5eed0001, buildSmall},
    {"medium", 0x5eed0002, buildMedium},
    {"large", 0x5eed0003, buildLarge},
    {"deep", 0x5eed0004, buildDeep},
    {"mixed", 0x5eed0005, buildMixed},
};
static_assert(std::size(kShapes) == std::size(kTreeNames));

thread_local TreeStats *countInto = nullptr;

int countObject(const char *, const struct stat *st, int type, struct FTW *) {
    if (type == FTW_D || type == FTW_DNR || type == FTW_DP) {
        ++countInto->dirs;
    } else {
        ++countInto->files;
        if (type == FTW_F) countInto->bytes += static_cast<std::uint64_t>(st->st_size);
    }
    return 0;
}

int removeObject(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR) ::rmdir(path);
    else ::unlink(path);
    return 0;
}

} // namespace

bool isTreeName(std::string_view name) {
    return std::find(std::begin(kTreeNames), std::end(kTreeNames), name) != std::end(kTreeNames);
}

TreeStats buildTree(std::string_view name, const std::string &root) {
    for (const Shape &s : kShapes) {
        if (s.name != name) continue;
        TreeWriter w(s.seed, root);
        s.build(w);
        return w.stats();
    }
    throw std::invalid_argument("no tree named " + std::string(name));
}

TreeStats countTree(const std::string &root) {
    TreeStats stats;
    countInto = &stats;
    if (::nftw(root.c_str(), countObject, 32, FTW_PHYS) != 0) stats = {};
    countInto = nullptr;
    return stats;
}

void removeTree(const std::string &root) noexcept {
    ::nftw(root.c_str(), removeObject, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

} // namespace bench
