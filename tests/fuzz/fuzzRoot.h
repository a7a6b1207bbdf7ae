// fuzzRoot.h: the scratch root the fuzz targets run in. The fuzzing process
// itself moves into a private mount namespace whose root is a small tmpfs
// holding only the user and group tables, two devices, the process's own
// /proc entry (which the leak checker reads) and the move program with its
// libraries, read-only, so that an input which makes the provider create,
// copy, move or remove anything can reach nothing of the machine's, and a
// skeleton copy never has a large tree to walk. Between inputs the root is
// put back as it was, with a small skeleton at /s and a home directory at
// /h/joe for the requests to work on.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reliability.h"

namespace fuzzroot {

inline std::string hostPasswd, hostGroup;

inline void restoreFixture() {
    ::mkdir("/etc", 0755);
    wbemtest::writeFile("/etc/passwd", hostPasswd);
    wbemtest::writeFile("/etc/group", hostGroup);
    for (const char *d : {"/s", "/s/sub", "/h", "/h/joe", "/h/joe/d"}) ::mkdir(d, 0755);
    wbemtest::writeFile("/s/local.login", "login\n");
    wbemtest::writeFile("/s/.bashrc", "bashrc\n", 0600);
    wbemtest::writeFile("/s/sub/f", "f\n");
    wbemtest::writeFile("/h/joe/a", "a\n");
    wbemtest::writeFile("/h/joe/d/b", "b\n");
}

// The move program and the files its loader maps, as the loader lists them.
inline std::vector<std::string> moveProgramFiles() {
    std::vector<std::string> files = {"/usr/bin/mv"};
    FILE *list = ::popen("ldd /usr/bin/mv 2>/dev/null", "r");
    if (!list) return files;
    char line[512];
    while (std::fgets(line, sizeof line, list)) {
        const char *at = std::strstr(line, "=> ");
        at = at ? at + 3 : std::strchr(line, '/');
        if (!at || *at != '/') continue;
        files.emplace_back(at, std::strcspn(at, " \n"));
    }
    ::pclose(list);
    return files;
}

// Binds each file read-only at its own path inside the root, the
// directories leading to it made as real ones.
inline bool bindFiles(const std::string &root, const std::vector<std::string> &files) {
    for (const std::string &file : files) {
        for (size_t pos = file.find('/', 1); pos != std::string::npos; pos = file.find('/', pos + 1))
            ::mkdir((root + file.substr(0, pos)).c_str(), 0755);
        std::string inside = root + file;
        if (!wbemtest::writeFile(inside, "", 0755) ||
            !wbemtest::mustSucceed(::mount(file.c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind file") ||
            !wbemtest::mustSucceed(::mount(nullptr, inside.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0,
                                 "remount file read-only"))
            return false;
    }
    return true;
}

// Enters the root; the directory `keep` (the run's corpus and artifacts)
// stays reachable at the same path. Exits the process when it cannot, since
// a target must never run against the machine's own files.
inline void enter(const std::string &keep) {
    if (keep.size() < 2 || keep[0] != '/') {
        std::fprintf(stderr, "fuzz: the kept directory must be absolute and not the root\n");
        std::exit(1);
    }
    hostPasswd = wbemtest::readFile("/etc/passwd");
    hostGroup = wbemtest::readFile("/etc/group");
    ::unsetenv("LD_PRELOAD"); // the sanitizer runtime is loaded; the move program needs none
    std::vector<std::string> moveFiles = moveProgramFiles();
    // The mount point lies in the kept directory, which the run removes.
    std::string tmplText = keep + "/.root.XXXXXX";
    std::vector<char> tmpl(tmplText.begin(), tmplText.end());
    tmpl.push_back('\0');
    bool ok = wbemtest::mustSucceed(::unshare(CLONE_NEWNS) == 0, "unshare") &&
              wbemtest::mustSucceed(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private") &&
              wbemtest::mustSucceed(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp") &&
              wbemtest::mustSucceed(::mount("tmpfs", tmpl.data(), "tmpfs", 0, "size=64m,mode=0755") == 0, "tmpfs");
    std::string root = tmpl.data();
    if (ok) {
        ::mkdir((root + "/dev").c_str(), 0755);
        ok = wbemtest::bindDevice(root, "null") && wbemtest::bindDevice(root, "urandom") && bindFiles(root, moveFiles);
    }
    if (ok) {
        std::string own = "/proc/" + std::to_string(::getpid());
        ::mkdir((root + "/proc").c_str(), 0555);
        ::mkdir((root + own).c_str(), 0555);
        ok = wbemtest::mustSucceed(::mount(own.c_str(), (root + own).c_str(), nullptr, MS_BIND, nullptr) == 0, "bind proc") &&
             wbemtest::mustSucceed(::symlink(own.substr(6).c_str(), (root + "/proc/self").c_str()) == 0, "proc self");
    }
    if (ok) {
        for (size_t pos = keep.find('/', 1); ; pos = keep.find('/', pos + 1)) {
            ::mkdir((root + keep.substr(0, pos)).c_str(), 0755);
            if (pos == std::string::npos) break;
        }
        ok = wbemtest::mustSucceed(::mount(keep.c_str(), (root + keep).c_str(), nullptr, MS_BIND, nullptr) == 0, "bind kept");
    }
    ok = ok && wbemtest::mustSucceed(::chroot(root.c_str()) == 0, "chroot") && wbemtest::mustSucceed(::chdir("/") == 0, "chdir");
    if (!ok) {
        std::fprintf(stderr, "fuzz: no scratch root, refusing to run\n");
        std::exit(1);
    }
    restoreFixture();
}

// Removes whatever an input left in the root, apart from the devices, the
// move program and the kept directory's top, and restores the fixture.
inline void reset(const std::string &keep) {
    std::string keptTop = keep.substr(1, keep.find('/', 1) - 1);
    if (DIR *d = ::opendir("/")) {
        std::vector<std::string> names;
        while (dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..") && e->d_name != keptTop &&
                std::strcmp(e->d_name, "dev") && std::strcmp(e->d_name, "proc") && std::strcmp(e->d_name, "usr") &&
                std::strcmp(e->d_name, "lib") && std::strcmp(e->d_name, "lib64"))
                names.push_back(e->d_name);
        ::closedir(d);
        for (auto &name : names) wbemtest::ScratchDir::removeTree("/" + name);
    }
    restoreFixture();
}

// Whether this process only hands inputs to worker processes that it starts
// by running its own file again (the outer process of a corpus merge): it
// runs no input itself and must still reach its file, so it stays outside.
inline bool onlyStartsWorkers(int argc, char **argv) {
    bool merge = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "-merge_inner=", 13) == 0) return false;
        merge = merge || std::strcmp(argv[i], "-merge=1") == 0;
    }
    return merge;
}

// The directory a run keeps: WBEM_FUZZ_KEEP, else the working directory.
inline std::string keptDir() {
    if (const char *k = std::getenv("WBEM_FUZZ_KEEP"); k && *k == '/') return k;
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? cwd : "";
}

} // namespace fuzzroot
