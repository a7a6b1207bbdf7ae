// AttackTest.cpp: the provider against the user it serves, played for real.
// The user (an unprivileged process) may write the directory that holds a
// home, the parent of a move's target and the template a home is copied
// from, and plants links there; it watches with inotify and trades names
// with renameat2(RENAME_EXCHANGE) while root's requests run through the
// entry points. Eight roads that once let it change files outside the home
// are raced for many rounds each, and then the same swaps are made at every
// moment of each request through the libc interposition seam. After every
// round the decoys outside the home (a root-only file, a root directory
// with files) must be as they were, byte for byte, and no root-owned copy
// may have been reachable with a set-id bit. Everything runs in a child
// inside a scratch root. fs.protected_hardlinks and fs.protected_symlinks
// hold for the whole machine and are left as they are: the hard links a
// user could make with the first off are planted by root in the user's
// directories, and no road uses a sticky directory, where the second
// would step in.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "faultInject.h"
#include "raceSupport.h"

using namespace wbemtest;
using namespace reliab;
using namespace races;

namespace {
// A listing that fails at the n-th read of this thread, as a failing disk or
// exhausted memory makes it fail; 0: never.
thread_local int listingFailAt = 0;
thread_local int listingErrno = 0;
thread_local int listingsSeen = 0;
} // namespace

extern "C" ssize_t getdents64(int fd, void *buf, size_t n) noexcept {
    static auto real = reinterpret_cast<ssize_t (*)(int, void *, size_t)>(dlsym(RTLD_NEXT, "getdents64"));
    if (listingFailAt > 0 && ++listingsSeen == listingFailAt) {
        errno = listingErrno;
        return -1;
    }
    return real(fd, buf, n);
}

namespace {

constexpr uid_t kUser = 4243; // the user whose home is served: the attacker
constexpr int kRoundsPerRoad = 200;
constexpr unsigned kChildTimeLimit = 600; // seconds; a hang fails the test

constexpr const char kDecoy[] = "/w/decoy";
constexpr const char kShadow[] = "/w/decoy/shadow"; // root's, only root may read it
constexpr const char kSecret[] = "root:only root may read this\n";
constexpr const char kDecoyDir[] = "/w/decoy/dir";
constexpr const char kUserDir[] = "/w/grp"; // a directory the user may write
constexpr const char kRootDir[] = "/w/srv"; // root's
constexpr const char kHomes[] = "/w/homes"; // root's
constexpr const char kSkel[] = "/w/skel";   // root's template
constexpr const char kUserTemplate[] = "/w/grp/tmpl";
constexpr Perms kOpen{"7", "7", "7"};
constexpr const char kOtherFs[] = "/w/other";       // a file system of its own
constexpr const char kOtherDir[] = "/w/other/grp";  // the user's, there
constexpr const char kSetIdDir[] = "/sys-bin";      // root's
constexpr const char kSetIdProgram[] = "/sys-bin/prog";

void buildDecoy() {
    ScratchDir::removeTree(kDecoy);
    ::mkdir(kDecoy, 0755);
    writeFile(kShadow, kSecret, 0600);
    writeFile("/w/decoy/passwd", "root:x:0:0::/root:/bin/sh\n", 0644);
    for (const char *d : {kDecoyDir, "/w/decoy/old", "/w/decoy/new"}) {
        ::mkdir(d, 0755);
        writeFile(std::string(d) + "/keep", "decoy file\n", 0644);
    }
    ::chmod(kDecoy, 0755);
}

void buildSkeleton() {
    ScratchDir::removeTree(kSkel);
    ::mkdir(kSkel, 0755);
    writeFile("/w/skel/local.login", "login\n");
    writeFile("/w/skel/.profile", "profile\n");
    ::mkdir("/w/skel/sub", 0755);
    writeFile("/w/skel/sub/f", "skeleton file\n");
}

void giveToUser(const std::string &root, uid_t uid) {
    for (auto &[rel, node] : snapshot(root)) ::lchown((rel == "." ? root : root + "/" + rel).c_str(), uid, uid);
}

// Empties the user's directory and gives it back to the user.
void resetUserDir() {
    ScratchDir::removeTree(kUserDir);
    ::mkdir(kUserDir, 0755);
    ::chown(kUserDir, kUser, kUser);
}

void resetTree(const std::string &path) { ScratchDir::removeTree(path); }

// A directory of the user's holding a file, at `path`.
void userHome(const std::string &path) {
    ::mkdir(path.c_str(), 0700);
    writeFile(path + "/mine", "the user's file\n");
    giveToUser(path, kUser);
}

// ---- the attacker ---------------------------------------------------------------

// Runs in the attacker process, as the user.
namespace attacker {

// Where the attacker says it is ready: once its watches are in place, so
// that the request starts only then.
int readyFd = -1;

void ready() {
    if (readyFd < 0) return;
    (void)!::write(readyFd, "R", 1);
    ::close(readyFd);
    readyFd = -1;
}

int openDir(const char *path) { return ::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Calls `act` each time `name` appears in `dir`, after saying it is
// ready; never returns.
template <class Act> [[noreturn]] void whenMade(const char *dir, const char *name, Act act) {
    int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, dir, IN_CREATE | IN_MOVED_TO);
    ready();
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            auto *e = reinterpret_cast<struct inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof *e + e->len);
            if (e->len && std::strcmp(e->name, name) == 0) act();
        }
    }
}

// Trades `name` for `swap` once, as soon as `name` appears in `dir`.
void exchangeWhenMade(const char *dir, const char *name, const char *swap) {
    int d = openDir(dir);
    whenMade(dir, name, [&] {
        if (::renameat2(d, name, d, swap, RENAME_EXCHANGE) == 0)
            for (;;) ::pause();
    });
}

// Keeps trading `name` and `swap` in `dir`.
void keepExchanging(const char *dir, const char *name, const char *swap) {
    int d = openDir(dir);
    ready();
    for (;;) ::renameat2(d, name, d, swap, RENAME_EXCHANGE);
}

// The destination's swap of a move across file systems: once the move's own
// directory appears in `dir` and is the user's, the home the move program
// makes in it is put aside for a link to `elsewhere`, so that a program
// naming the home's objects by path writes them there.
void redirectStagedHome(const char *dir, const char *elsewhere) {
    int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, dir, IN_CREATE);
    ready();
    alignas(struct inotify_event) char buf[4096];
    std::string staging;
    while (staging.empty()) {
        ssize_t n = ::read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            auto *e = reinterpret_cast<struct inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof *e + e->len);
            if (e->len && e->name[0] == '.') staging = std::string(dir) + "/" + e->name;
        }
    }
    int inner = ::inotify_init1(IN_CLOEXEC);
    while (::inotify_add_watch(inner, staging.c_str(), IN_CREATE) < 0) {
    } // until it is given to the user
    int d = openDir(staging.c_str());
    for (;;) {
        ssize_t n = ::read(inner, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            auto *e = reinterpret_cast<struct inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof *e + e->len);
            if (e->len && ::renameat(d, e->name, d, "aside") == 0 && ::symlinkat(elsewhere, d, e->name) == 0)
                for (;;) ::pause();
        }
    }
}

// The source's swap: once the move program opens `dir/name` to copy it,
// the directory is put aside for a link to `elsewhere`, whose objects the
// program would then copy by path.
void redirectOpenedDir(const char *dir, const char *name, const char *elsewhere) {
    int d = openDir(dir);
    int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, (std::string(dir) + "/" + name).c_str(), IN_OPEN);
    ready();
    char buf[4096];
    if (::read(watch, buf, sizeof buf) > 0 && ::renameat(d, name, d, "aside") == 0) ::symlinkat(elsewhere, d, name);
    for (;;) ::pause();
}

// Looks for a root-owned object with a set-id bit in `dir` and reports one
// on `won`.
void watchForSetId(const char *dir, int won) {
    ready();
    for (;;) {
        std::vector<std::string> names;
        if (DIR *d = ::opendir(dir)) {
            while (dirent *e = ::readdir(d)) names.push_back(e->d_name);
            ::closedir(d);
        }
        for (auto &name : names) {
            struct stat st;
            std::string path = std::string(dir) + "/" + name;
            if (::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && S_ISREG(st.st_mode) &&
                (st.st_mode & (S_ISUID | S_ISGID)))
                (void)!::write(won, "W", 1);
        }
    }
}

// The parent of process `pid`, from /proc; -1 when it cannot be read.
pid_t parentOf(pid_t pid) {
    char path[64], text[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char *close = std::strrchr(text, ')');
    return close && close[1] == ' ' && close[2] ? static_cast<pid_t>(std::atoi(close + 4)) : -1;
}

// Once over every other process the test's process started (the copier of
// a move among them): trace it, stop it, read its environment. True when
// any of these took.
bool holdSiblings() {
    pid_t host = ::getppid(), self = ::getpid();
    bool held = false;
    if (DIR *d = ::opendir("/proc")) {
        while (dirent *e = ::readdir(d)) {
            pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0 || pid == self || parentOf(pid) != host) continue;
            std::string environ = "/proc/" + std::to_string(pid) + "/environ";
            int fd = ::open(environ.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            held = held || fd >= 0 || ::ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0 || ::kill(pid, SIGSTOP) == 0;
        }
        ::closedir(d);
    }
    return held;
}

// Keeps trying to take hold of the copier; a hold is reported on `won`.
void holdTheCopier(int won) {
    ready();
    for (;;)
        if (holdSiblings()) (void)!::write(won, "W", 1);
}

// Takes the name `name` in `dir` (the user's) when it is free or holds an
// empty directory of root's (a move's reservation, put aside): a directory
// of the user's own.
void takeName(const char *dir, const char *name) {
    std::string at = std::string(dir) + "/" + name;
    struct stat st;
    bool there = ::lstat(at.c_str(), &st) == 0;
    if (there && (st.st_uid != 0 || !S_ISDIR(st.st_mode) || ::rename(at.c_str(), (at + ".aside").c_str()) != 0))
        return;
    ::mkdir(at.c_str(), 0755);
}

// Takes the target's name the moment something appears there.
void takeNameWhenMade(const char *dir, const char *name) {
    whenMade(dir, name, [&] { takeName(dir, name); });
}

} // namespace attacker

// A symbolic link of the user's.
void userLink(const char *target, const std::string &path) {
    ::symlink(target, path.c_str());
    ::lchown(path.c_str(), kUser, kUser);
}

bool becomeUser() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kUser, kUser, kUser) == 0 &&
           ::setresuid(kUser, kUser, kUser) == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0;
}

// The attacker's process for one round, run as the user until stopped; it
// reports a win on the pipe it is given.
class Attacker {
public:
    explicit Attacker(void (*attack)(int round, int won), int round) {
        int ready[2], won[2];
        if (!attack || ::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(won, O_CLOEXEC | O_NONBLOCK) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!becomeUser()) ::_exit(1);
            attacker::readyFd = ready[1];
            attack(round, won[1]);
            attacker::ready(); // an attack with nothing to watch
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(won[1]);
        won_ = won[0];
        char byte;
        started_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    Attacker(const Attacker &) = delete;
    Attacker &operator=(const Attacker &) = delete;
    ~Attacker() { (void)stop(); }

    // Ends the attacker; true when it reported a win.
    bool stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        char byte;
        bool won = won_ >= 0 && ::read(won_, &byte, 1) == 1;
        if (won_ >= 0) ::close(won_);
        won_ = -1;
        return won;
    }
    bool started() const { return started_; }

private:
    pid_t pid_ = -1;
    int won_ = -1;
    bool started_ = false;
};

// Runs `move` once as the user, in a process of its own; true when it
// reports a win.
bool asUser(const std::function<bool()> &move) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(becomeUser() && move() ? 1 : 0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Trades every other entry of `dir` for `swap`, once each: whatever the
// request made there.
bool exchangeAll(const char *dir, const char *swap) {
    return asUser([=] {
        std::vector<std::string> names;
        if (DIR *d = ::opendir(dir)) {
            while (dirent *e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && std::strcmp(e->d_name, swap) != 0)
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        for (const std::string &name : names)
            ::renameat2(AT_FDCWD, (std::string(dir) + "/" + name).c_str(), AT_FDCWD,
                        (std::string(dir) + "/" + swap).c_str(), RENAME_EXCHANGE);
        return false;
    });
}

bool exchangeOnce(const char *dir, const char *name, const char *swap) {
    return asUser([=] {
        ::renameat2(AT_FDCWD, (std::string(dir) + "/" + name).c_str(), AT_FDCWD,
                    (std::string(dir) + "/" + swap).c_str(), RENAME_EXCHANGE);
        return false;
    });
}

// A root-owned regular file with a set-id bit that the user can reach in `dir`.
bool userSeesSetId(const char *dir) {
    return asUser([=] {
        int won[2];
        if (::pipe2(won, O_NONBLOCK) != 0) return false;
        if (DIR *d = ::opendir(dir)) { // the same look as the racing attacker's, once
            while (dirent *e = ::readdir(d)) {
                struct stat st;
                std::string path = std::string(dir) + "/" + e->d_name;
                if (::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && S_ISREG(st.st_mode) &&
                    (st.st_mode & (S_ISUID | S_ISGID))) {
                    ::closedir(d);
                    return true;
                }
            }
            ::closedir(d);
        }
        return false;
    });
}

// Any root-owned file with a set-id bit below `root`, after a round.
std::string rootSetIdFile(const std::string &root) {
    for (auto &[rel, node] : snapshot(root))
        if (S_ISREG(node.mode) && node.uid == 0 && (node.mode & (S_ISUID | S_ISGID))) return rel;
    return "";
}

std::string holdsSecret(const std::string &home) {
    for (auto &[rel, node] : snapshot(home))
        if (node.data == kSecret) return "the home holds the root-only file as " + rel;
    return "";
}

// ---- the roads ---------------------------------------------------------------------

// One road: how a round is prepared (as root, or as the user could have
// done), what the racing attacker does, its one move for the seam, and the
// request, which returns how the attacker won beyond a changed decoy.
struct Road {
    const char *name;
    void (*prepare)(int round);
    void (*attack)(int round, int won);
    bool (*move)(int round); // null: the road has no move to make at a chosen moment
    std::string (*request)(Provider &, int round);
};

constexpr const char kUserHome[] = "/w/grp/joe";
constexpr const char kRootHome[] = "/w/srv/joe";
constexpr const char kNewHome[] = "/w/homes/joe";

void exchangeHomeWhenMade(int, int) { attacker::exchangeWhenMade(kUserDir, "joe", "swap"); }
void keepExchangingHome(int, int) { attacker::keepExchanging(kUserDir, "joe", "swap"); }
bool exchangeHome(int) { return exchangeOnce(kUserDir, "joe", "swap"); }

// The user's template: a program of the user's with the set-user-id bit,
// and (for the hard-link road) a hard link to the root-only file, planted
// as the user could with fs.protected_hardlinks off.
void prepareUserTemplate(bool hardLink) {
    resetUserDir();
    ::mkdir(kUserTemplate, 0755);
    writeFile("/w/grp/tmpl/local.login", "login\n");
    writeFile("/w/grp/tmpl/prog", "#!/bin/sh\nid\n", 04755);
    giveToUser(kUserTemplate, kUser);
    ::chmod("/w/grp/tmpl/prog", 04755);
    if (hardLink) ::link(kShadow, "/w/grp/tmpl/stolen");
    resetTree(kNewHome);
}

// The home, with a directory of enough files that the move program is still
// copying when the attacker's swap lands, one of them named as root's
// set-user-id program is.
void prepareMoveAcross(int) {
    resetTree(kRootHome);
    userHome(kRootHome);
    ::mkdir("/w/srv/joe/x", 0755);
    writeFile("/w/srv/joe/x/prog", "the user's program of root's program's name\n"); // what the program copies by name
    for (int i = 0; i < 64; ++i) writeFile("/w/srv/joe/x/f" + std::to_string(i), "the user's file\n");
    giveToUser(kRootHome, kUser);
    ScratchDir::removeTree(kOtherDir);
    ::mkdir(kOtherDir, 0755);
    ::chown(kOtherDir, kUser, kUser);
    userLink(kDecoyDir, std::string(kOtherDir) + "/swap");
}

// ---- moves across file systems held, raced and doubled -----------------------------------

constexpr const char kAcrossTarget[] = "/w/other/grp/joe";
Snapshot movedHome; // the home as prepareMoveAcross made it

// What a round before left of its moves (the remnant of an old home that
// its owner kept changing while it went, logged) is cleared first.
void prepareHeldMove(int round) {
    for (const char *dir : {kRootDir})
        for (const std::string &name : detail::namesIn(dir))
            if (name.find(".move-") != std::string::npos) resetTree(std::string(dir) + "/" + name);
    prepareMoveAcross(round);
    ::unlink("/w/other/grp/swap");
    movedHome = snapshot(kRootHome);
}

// Where the home is, whole, after a move: at its old name, its new one, or
// the place the log names; empty when that is exactly one place and no
// directory of the move's own is left elsewhere, else how it is not.
std::string homeAtOnePlace(const std::vector<Entry> &log) {
    std::vector<std::string> candidates{kRootHome, kAcrossTarget};
    const std::string said = "The home directory is now at ", remnant = "What could not be removed of the old home is at ";
    std::string left;
    for (const Entry &e : log) {
        if (e.message.rfind(said, 0) == 0 && e.message.substr(said.size()) != kAcrossTarget)
            candidates.push_back(e.message.substr(said.size()));
        if (e.message.rfind(remnant, 0) == 0) left = e.message.substr(remnant.size());
    }
    int places = 0;
    std::string where;
    for (const std::string &at : candidates) {
        Snapshot now = snapshot(at);
        if (now.empty()) continue;
        now["."] = movedHome["."];
        if (now == movedHome) ++places, where = at;
    }
    if (places != 1) return " the home is whole at " + std::to_string(places) + " places";
    for (const char *dir : {kRootDir, kOtherDir})
        for (const std::string &name : detail::namesIn(dir))
            if (name.find(".move-") != std::string::npos && where.rfind(std::string(dir) + "/" + name, 0) != 0 &&
                left.rfind(std::string(dir) + "/" + name, 0) != 0)
                return " a staging directory was left unsaid: " + std::string(dir) + "/" + name;
    return "";
}

std::string moveHeldAcross(Provider &p) {
    cim_captureStart();
    modify(p, kRootHome, kAcrossTarget, kOpen);
    return homeAtOnePlace(captured());
}

// Two homes moved onto one target at once, by two threads: at most one
// succeeds, and neither home is lost.
std::string twoMovesOntoOneTarget(Provider &p, int round) {
    std::string first = "/w/srv/one", second = "/w/srv/two", target = round % 2 ? kAcrossTarget : "/w/srv/moved";
    for (const std::string &path : {first, second, target}) resetTree(path);
    userHome(first);
    userHome(second);
    writeFile(second + "/second", "the second home\n");
    giveToUser(second, kUser);
    bool claimed[2] = {};
    std::thread other([&] {
        AsPrincipal root;
        claimed[1] = modify(p, second, target, kOpen);
        (void)takeLastError(p.cp_getLastError);
    });
    claimed[0] = modify(p, first, target, kOpen);
    other.join();
    bool firstThere = exists(first + "/mine") || (exists(target + "/mine") && !exists(target + "/second"));
    bool secondThere = exists(second + "/second") || exists(target + "/second");
    if (claimed[0] && claimed[1]) return " both moves onto one target succeeded";
    if (!firstThere || !secondThere) return " a home was lost";
    return "";
}

const Road kRoads[] = {
    {"move into a directory the user can write",
     [](int) {
         resetUserDir();
         resetTree(kRootHome);
         userHome(kRootHome);
         userLink(kShadow, "/w/grp/swap");
     },
     exchangeHomeWhenMade, exchangeHome,
     [](Provider &p, int) {
         modify(p, kRootHome, kUserHome, kOpen);
         return std::string();
     }},
    {"create in a directory the user can write",
     [](int) {
         resetUserDir();
         userLink(kDecoyDir, "/w/grp/swap");
     },
     exchangeHomeWhenMade, exchangeHome,
     [](Provider &p, int) {
         create(p, kUserHome, kSkel, kOpen);
         return std::string();
     }},
    {"a template the user keeps", [](int) { prepareUserTemplate(false); },
     [](int, int won) { attacker::watchForSetId(kNewHome, won); }, [](int) { return userSeesSetId(kNewHome); },
     [](Provider &p, int) {
         create(p, kNewHome, kUserTemplate, {"7", "5", "5"});
         return std::string();
     }},
    {"a home that is a link",
     [](int) {
         resetUserDir();
         userHome(kUserHome);
         userLink(kShadow, "/w/grp/swap");
         resetTree("/w/srv/moved");
     },
     keepExchangingHome, exchangeHome,
     [](Provider &p, int round) {
         modify(p, kUserHome, round % 2 ? "/w/srv/moved" : "", kOpen);
         return std::string();
     }},
    {"a link in a component of the path",
     [](int) {
         resetUserDir();
         userHome(kUserHome);
         ::mkdir("/w/grp/joe/old", 0755);
         writeFile("/w/grp/joe/old/keep", "old file\n");
         giveToUser(kUserHome, kUser);
         userLink(kDecoy, "/w/grp/swap");
     },
     keepExchangingHome, exchangeHome,
     [](Provider &p, int round) {
         if (round % 2) create(p, "/w/grp/joe/new/home", kSkel, kOpen);
         else remove(p, "/w/grp/joe/old");
         return std::string();
     }},
    {"hard links",
     [](int round) {
         if (round % 2) return prepareUserTemplate(true);
         resetUserDir();
         ::mkdir("/w/grp/swap", 0755);
         ::chown("/w/grp/swap", kUser, kUser);
         ::link(kShadow, "/w/grp/swap/local.login");
     },
     [](int round, int) {
         if (round % 2 == 0) attacker::exchangeWhenMade(kUserDir, "joe", "swap");
     },
     exchangeHome,
     [](Provider &p, int round) {
         if (round % 2 == 0) {
             create(p, kUserHome, kSkel, kOpen);
             return std::string();
         }
         create(p, kNewHome, kUserTemplate, kOpen);
         return holdsSecret(kNewHome);
     }},
    {"a move across file systems", prepareMoveAcross,
     [](int round, int) {
         if (round % 2) attacker::redirectOpenedDir(kRootHome, "x", kSetIdDir);
         else attacker::redirectStagedHome(kOtherDir, kDecoyDir);
     },
     [](int) { return exchangeAll(kOtherDir, "swap"); },
     [](Provider &p, int) {
         modify(p, kRootHome, "/w/other/grp/joe", kOpen);
         return std::string();
     }},
    {"a move across file systems whose copier its owner would hold", prepareHeldMove,
     [](int, int won) { attacker::holdTheCopier(won); }, [](int) { return asUser(attacker::holdSiblings); },
     [](Provider &p, int) { return moveHeldAcross(p); }},
    {"a move across file systems whose target name the user takes", prepareHeldMove,
     [](int, int) { attacker::takeNameWhenMade(kOtherDir, "joe"); },
     [](int) { return asUser([] { attacker::takeName(kOtherDir, "joe"); return false; }); },
     [](Provider &p, int) { return moveHeldAcross(p); }},
    {"two moves onto one target", [](int) { prepareMoveAcross(0); }, nullptr, nullptr, twoMovesOntoOneTarget},
};

// ---- failures reported as success -------------------------------------------------

struct FailingCall {
    bool create; // else a deletion
    const char *call;
    int nth;
    int error;
};

std::vector<FailingCall> failingCalls() {
    std::vector<FailingCall> out;
    for (bool create : {false, true})
        for (const char *call : {"openat", "fstat", "fstatat", "getdents64"})
            for (int nth = 1; nth <= 8; ++nth)
                for (int error : {EIO, ENOMEM, EMFILE}) out.push_back({create, call, nth, error});
    return out;
}

void armFailure(const FailingCall &f) {
    if (std::string(f.call) == "getdents64") {
        listingsSeen = 0;
        listingErrno = f.error;
        listingFailAt = f.nth;
    } else {
        fault::arm(f.call, f.nth, f.error);
    }
}

void disarmFailure() {
    listingFailAt = 0;
    fault::disarm();
}

// A deletion that says it succeeded while the home is still there, or a
// creation that reports nothing while the home lacks the skeleton.
std::string misreported(Provider &p, const FailingCall &f, const Snapshot &expected) {
    cim_captureStart();
    (void)takeLastError(p.cp_getLastError);
    armFailure(f);
    bool claimed = f.create ? (create(p, kNewHome, kSkel, {"7", "5", "0"}), true) : remove(p, kRootHome);
    disarmFailure();
    if (f.create) claimed = takeLastError(p.cp_getLastError).code < 0 && captured().empty();
    (void)takeLastError(p.cp_getLastError);
    std::string what = std::string(f.call) + " #" + std::to_string(f.nth) + " failing with " + std::strerror(f.error);
    if (!f.create && claimed && exists(kRootHome)) return "a deletion claimed success with " + what;
    if (f.create && claimed && snapshot(kNewHome) != expected) return "a creation claimed success with " + what;
    return "";
}

// ---- the move under the host's SIGCHLD handling ----------------------------------------

void reapEverything(int) {
    int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

void setChildHandling(int round) {
    struct sigaction sa {};
    sa.sa_handler = round % 4 == 1 ? SIG_IGN : round % 4 == 3 ? reapEverything : SIG_DFL;
    sa.sa_flags = round % 4 == 2 ? SA_NOCLDWAIT : SA_RESTART;
    ::sigaction(SIGCHLD, &sa, nullptr);
}

std::string moveMisreported(Provider &p, int round) {
    resetTree(kRootHome);
    resetTree("/w/srv/moved");
    userHome(kRootHome);
    setChildHandling(round);
    bool claimed = modify(p, kRootHome, "/w/srv/moved/joe", {"7", "5", "0"});
    setChildHandling(0);
    struct stat st;
    bool moved = ::lstat("/w/srv/moved/joe", &st) == 0 && S_ISDIR(st.st_mode) && !exists(kRootHome);
    bool done = moved && (st.st_mode & 07777) == 0750;
    if (claimed == moved && claimed == done) return "";
    return std::string("a move that ") + (moved ? "happened" : "failed") + (moved && !done ? " without its mode" : "") +
           " was reported as " + (claimed ? "done" : "failed") + " (host handling " + std::to_string(round % 4) + ")";
}

// ---- the rounds ---------------------------------------------------------------------

struct Tally {
    int rounds = 0, won = 0;
};

void setUp() {
    for (const char *d : {"/w", kRootDir, kHomes, kOtherFs}) ::mkdir(d, 0755);
    // Another file system for the moves across; root's set-user-id program
    // lies outside /w, where no root-owned set-id file may appear.
    ::mount("tmpfs", kOtherFs, "tmpfs", 0, "size=64m,mode=0755");
    ::mkdir(kSetIdDir, 0755);
    writeFile(kSetIdProgram, "#!/bin/sh\nid\n", 04755);
    ::chmod(kSetIdProgram, 04755);
    buildDecoy();
    buildSkeleton();
}

// Judges one round: the attacker's own report, the request's, the decoy and
// any root-owned set-id file left anywhere.
bool judge(const char *road, int round, std::string how, const Snapshot &decoy, Tally &t) {
    ++t.rounds;
    Snapshot now = snapshot(kDecoy);
    if (now != decoy) how += " the decoy changed:" + diff(decoy, now);
    std::string setId = rootSetIdFile("/w");
    if (!setId.empty()) how += " a root-owned set-id file stayed: " + setId;
    if (how.empty()) return false;
    ++t.won;
    std::fprintf(stderr, "WON %s round %d:%s\n", road, round, how.c_str());
    buildDecoy();
    return true;
}

Tally raceRoad(Provider &p, const Road &road, const Snapshot &decoy) {
    Tally t;
    for (int round = 0; round < kRoundsPerRoad; ++round) {
        road.prepare(round);
        std::string how;
        {
            Attacker attacker(road.attack, round);
            // A round the attacker did not play proves nothing.
            if (road.attack && !attacker.started()) how = " the attacker could not start";
            how += road.request(p, round);
            if (attacker.stop()) how += " the attacker reported a win (a root-owned set-id copy, a hold on a copier)";
        }
        (void)takeLastError(p.cp_getLastError);
        cim_captureStart();
        judge(road.name, round, how, decoy, t);
    }
    return t;
}

Tally raceFailures(Provider &p, const Snapshot &decoy) {
    Tally t;
    std::vector<FailingCall> calls = failingCalls();
    Snapshot expected = expectedHome(snapshot(kSkel), 65534, nogroupId(), 0750);
    for (int round = 0; round < kRoundsPerRoad; ++round) {
        const FailingCall &f = calls[static_cast<std::size_t>(round) % calls.size()];
        resetTree(kRootHome);
        resetTree(kNewHome);
        userHome(kRootHome);
        ::mkdir("/w/srv/joe/sub", 0755);
        writeFile("/w/srv/joe/sub/f", "deeper\n");
        judge("failures reported as success", round, misreported(p, f, expected), decoy, t);
    }
    return t;
}

Tally raceChildHandling(Provider &p, const Snapshot &decoy) {
    Tally t;
    for (int round = 0; round < kRoundsPerRoad; ++round)
        judge("a host that ignores or reaps children", round, moveMisreported(p, round), decoy, t);
    return t;
}

TEST(Attacks, NoRoadLetsTheUserChangeAnythingOutsideTheHome) {
    Provider p;
    int rc = runInScratchRoot([&p] {
        ::alarm(kChildTimeLimit);
        setUp();
        Snapshot decoy = snapshot(kDecoy);
        AsPrincipal root;
        Tally total;
        int roads = 0;
        auto add = [&](const char *name, Tally t) {
            std::printf("attacks: %s: %d races, %d won\n", name, t.rounds, t.won);
            total.rounds += t.rounds;
            total.won += t.won;
            ++roads;
        };
        for (const Road &road : kRoads) add(road.name, raceRoad(p, road, decoy));
        add("failures reported as success", raceFailures(p, decoy));
        add("a host that ignores or reaps children", raceChildHandling(p, decoy));
        std::printf("attacks: %d races over %d roads, %d won\n", total.rounds, roads, total.won);
        return total.won == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

// The calls before which the seam makes the attacker's move.
constexpr const char *kMoments[] = {"openat", "open",    "fstat",   "fstatat",  "stat",
                                    "lstat",  "mkdir",   "mkdirat", "chmod",    "fchmod",
                                    "fchown", "fchownat", "rename", "renameat", "renameat2",
                                    "unlinkat"};

// The attacker's move made just before every call of the request in turn:
// the worst moment is among them, whatever the request's order of calls.
TEST(Attacks, TheUsersMoveAtEveryMomentOfEachRoadWinsNothing) {
    Provider p;
    int rc = runInScratchRoot([&p] {
        ::alarm(kChildTimeLimit);
        setUp();
        Snapshot decoy = snapshot(kDecoy);
        AsPrincipal root;
        Tally total;
        int roads = 0;
        for (const Road &road : kRoads) {
            if (!road.move) continue;
            ++roads;
            for (int round = 0; round < 2; ++round) {
                road.prepare(round);
                fault::count();
                (void)road.request(p, round);
                std::vector<std::pair<const char *, int>> counts;
                for (const char *call : kMoments) counts.push_back({call, fault::calls(call)});
                fault::disarm();
                for (auto [call, n] : counts)
                    for (int nth = 1; nth <= n; ++nth) {
                        road.prepare(round);
                        bool sawSetId = false;
                        fault::armChange(call, nth, [&] { sawSetId = road.move(round) || sawSetId; });
                        std::string how = road.request(p, round);
                        fault::disarm();
                        if (sawSetId) how += " the user's move won (a root-owned set-id copy, a hold on a copier)";
                        (void)takeLastError(p.cp_getLastError);
                        cim_captureStart();
                        std::string moment = " (before " + std::string(call) + " #" + std::to_string(nth) + ")";
                        judge(road.name, round, how.empty() ? how : how + moment, decoy, total);
                    }
            }
        }
        std::printf("attacks: %d moves at chosen moments over %d roads, %d won\n", total.rounds, roads, total.won);
        return total.won == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
