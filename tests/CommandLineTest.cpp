// The command line as an administrator meets it, end to end through the
// built cimom, the real provider and the interface library: for each request
// the first line printed, the exit status and what is left on disk, as root
// and as an unprivileged user with and without a grant; the dry runs, which
// must leave the whole tree as it was; the JSON form; progress on a terminal
// and none on a pipe; and the policy check.
//
// Every test runs in a private mount namespace where /home and /tmp are
// fresh memory file systems, so the homes made and removed, and a guard that
// failed, touch nothing of the machine's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "forkedChild.h"
#include "freshMount.h"
#include "homeTree.h"
#include "scratchRoot.h"
#include "syslogSink.h"
#include "testSupport.h"
#include "tree.h"

namespace {

using namespace wbemtest;

constexpr gid_t kNogroup = 65534;

// Who runs cimom: root, or nobody under a policy that grants it everything
// or nothing.
enum class Who { root, granted, ungranted };

constexpr const char kWork[] = "/tmp/t";
constexpr const char kSkel[] = "/tmp/t/skel";
constexpr const char kGrantingPolicy[] = "/tmp/t/policy-grants";
constexpr const char kEmptyPolicy[] = "/tmp/t/policy-none";

struct Result {
    int status = -1;
    std::string out, err;
    // The first line of the output: standard output's, or standard error's
    // when nothing went to standard output (bad arguments).
    std::string first() const {
        const std::string &text = out.empty() ? err : out;
        return text.substr(0, text.find('\n'));
    }
};

std::string readAll(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// The argument vector of cimom for `who`: its own log, and for nobody the
// policy that says what it may do (unless the arguments start by naming one).
std::vector<std::string> commandLine(Who who, const std::vector<std::string> &args) {
    std::vector<std::string> argv{WBEM_CIMOM_PATH, "--log-file", std::string(kWork) + "/logs/cimom.log"};
    const bool ownPolicy = !args.empty() && args[0] == "--policy-file";
    if (who != Who::root && !ownPolicy)
        argv.insert(argv.end(), {"--policy-file", who == Who::granted ? kGrantingPolicy : kEmptyPolicy});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void execCimom(Who who, const std::vector<std::string> &args) {
    std::vector<std::string> words = commandLine(who, args);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (who != Who::root && !dropToNobody()) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

// Runs cimom with its output on pipes, from the working directory /home/cwd.
Result run(Who who, const std::vector<std::string> &args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || ::chdir("/home/cwd") != 0) ::_exit(125);
        execCimom(who, args);
    }
    ::close(out[1]);
    ::close(err[1]);
    Result r;
    // Standard error is small (a usage text at most): read it after.
    r.out = readAll(out[0]);
    r.err = readAll(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// Runs cimom on a pseudo-terminal (standard output and error both on it):
// what a person at a terminal sees.
Result runOnTerminal(Who who, const std::vector<std::string> &args) {
    int master = -1;
    pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) execCimom(who, args);
    Result r;
    if (child < 0) return r;
    r.out = readAll(master); // ends with EIO once the child is gone
    ::close(master);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// The skeleton every create here copies: five files of 5114 bytes in all,
// two directories and a link, which is passed over.
void makeSkeletonTree() {
    for (const std::string &dir : {std::string(kSkel), std::string(kSkel) + "/docs", std::string(kSkel) + "/docs/deep"})
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
    ASSERT_TRUE(writeFile(std::string(kSkel) + "/local.login", "login\n"));
    ASSERT_TRUE(writeFile(std::string(kSkel) + "/local.profile", "profile\n"));
    ASSERT_TRUE(writeFile(std::string(kSkel) + "/docs/readme.txt", std::string(100, 'r')));
    ASSERT_TRUE(writeFile(std::string(kSkel) + "/docs/deep/empty", ""));
    ASSERT_TRUE(writeFile(std::string(kSkel) + "/big", std::string(5000, 'b')));
    ASSERT_EQ(::symlink("/etc/passwd", (std::string(kSkel) + "/link").c_str()), 0);
}

// A fresh file system on `where` that still shows the built cimom, wherever
// the checkout lives.
bool mountScratch(const char *where) { return mountFreshKeeping(where, "mode=0755", {buildOutputs()}); }

// The child's own world: fresh /home and /tmp, the skeleton, both policies,
// a log directory anyone may write, a working directory, and /home/nob,
// where nobody may make homes.
bool prepareWorld() {
    if (!privateMountNamespace() || !mountScratch("/home") || !mountScratch("/tmp"))
        return false;
    ::umask(022);
    for (const char *dir : {"/tmp/t", "/tmp/t/logs", "/home/cwd", "/home/nob"}) ::mkdir(dir, 0755);
    ::chmod("/tmp/t/logs", 01777);
    if (::chown("/home/nob", kNobody, kNogroup) != 0) return false;
    makeSkeletonTree();
    return !::testing::Test::HasFailure() &&
           writeFile(kGrantingPolicy, "nobody: vellmar.admin.usermgr.read, vellmar.admin.usermgr.manage\n") &&
           writeFile(kEmptyPolicy, "# nobody may do nothing\n");
}

void inWorld(const std::function<void()> &body) {
    wbemtest::inForkedChild(prepareWorld, body, "no private mount namespace here");
}

// ---- the state of the file system ---------------------------------------

// "absent", or the object's kind, permission bits and owner ("dir 0700
// 65534:65534"), for a row's expected state.
std::string stateOf(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "absent";
    const char *kind = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : "other";
    char text[64];
    std::snprintf(text, sizeof text, "%s %04o %u:%u", kind, st.st_mode & 07777, st.st_uid, st.st_gid);
    return text;
}

// Every object below root with everything stat says that a change would
// alter (times and inode included, unlike a tree snapshot), and each link's
// target.
std::map<std::string, std::string> statSnapshot(const char *root) {
    static std::map<std::string, std::string> *into;
    std::map<std::string, std::string> tree;
    into = &tree;
    nftw(
        root,
        [](const char *path, const struct stat *st, int, struct FTW *) {
            char text[256];
            std::snprintf(text, sizeof text, "%o %u:%u %lld %ld.%09ld %ld.%09ld %lu", st->st_mode, st->st_uid,
                          st->st_gid, static_cast<long long>(st->st_size), st->st_mtim.tv_sec, st->st_mtim.tv_nsec,
                          st->st_ctim.tv_sec, st->st_ctim.tv_nsec, static_cast<unsigned long>(st->st_ino));
            std::string value = text;
            if (S_ISLNK(st->st_mode)) {
                char target[4096];
                ssize_t n = ::readlink(path, target, sizeof target);
                if (n > 0) value += " -> " + std::string(target, static_cast<size_t>(n));
            }
            (*into)[path] = value;
            return 0;
        },
        16, FTW_PHYS);
    return tree;
}

// ---- the table ------------------------------------------------------------

struct Row {
    Who who;
    std::vector<std::string> args;
    std::string first; // the first line printed
    int status;
    std::vector<std::pair<std::string, std::string>> state; // path and stateOf() after the command
};

constexpr const char kCopied[] = "(5 files, 2 directories, 5.0 KiB copied; 1 symbolic link passed over)";
constexpr const char kTree[] = "(5 files, 2 directories, 5.0 KiB)";
constexpr const char kNames[] = "CSName, userName, uid, primaryGroup, Name, initFiles, autoMountHomeDir, "
                                "homeDirForceModify, homeDirAllowModifyServer, ownerPerms, groupPerms, worldPerms";

// A bad argument's one line ends with where to read more: the help of the
// command the row runs.
std::string expectedFirst(const Row &row) {
    if (row.status != 2 || !row.first.starts_with("cimom: ")) return row.first;
    return row.first + "; see 'cimom " + row.args.front() + " --help'";
}

void runRows(const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        std::string shown;
        for (const std::string &a : row.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Result r = run(row.who, row.args);
        EXPECT_EQ(r.first(), expectedFirst(row)) << r.out << r.err;
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        for (const auto &[path, state] : row.state) EXPECT_EQ(stateOf(path), state) << path;
    }
}

const std::string kNobodyHome = "dir 0700 65534:65534";

// Each fault an administrator met: success reported when nothing happened,
// the move that locked the user out, an unknown group, relative paths and
// typos, messages in the provider's words. Rows run in order, each on what
// the earlier ones left.
TEST(CommandLine, EachCommandSaysWhatHappenedAndExitsAccordingly) {
    inWorld([] {
        const std::string denied = "permission denied: nobody lacks vellmar.admin.usermgr.";
        runRows({
            {Who::root, {"create", "/home/joe", "--uid", "nobody", "--group", "nogroup", "--skel", kSkel, "--mode", "700"},
             std::string("created /home/joe: mode 0700, owner nobody:nogroup ") + kCopied, 0,
             {{"/home/joe", kNobodyHome}, {"/home/joe/.login", "file 0644 65534:65534"}, {"/home/joe/link", "absent"}}},
            {Who::root, {"create", "/home/joe", "--uid", "nobody"}, "refused: /home/joe already exists", 6, {}},
            {Who::root, {"create", "joe"}, "cimom: the home directory must be an absolute path, not 'joe'", 2,
             {{"/home/cwd/joe", "absent"}}},
            {Who::root, {"delete", "joe"}, "cimom: the home directory must be an absolute path, not 'joe'", 2, {}},
            {Who::root, {"create", "/home/ann", "--group", "no-such-group"}, "cimom: unknown group 'no-such-group' for --group",
             2, {{"/home/ann", "absent"}}},
            {Who::root, {"create", "/home/ann", "--uid", "no-such-user"}, "cimom: unknown user 'no-such-user' for --uid", 2,
             {{"/home/ann", "absent"}}},
            {Who::root, {"create", "/home/ann", "--uid", "4000000"}, "cimom: unknown user id 4000000 for --uid", 2,
             {{"/home/ann", "absent"}}},
            {Who::root, {"create", "/home/ann", "--skel", "/tmp/t/none"},
             "cimom: cannot read the directory /tmp/t/none for --skel: No such file or directory", 2,
             {{"/home/ann", "absent"}}},
            // Through the raw escape the provider meets the missing template,
            // stops short and says why; the tree was never given away, and
            // the first line names what is left.
            {Who::root, {"create", "/home/ann", "--uid", "nobody", "--prop", "initFiles=1", "--prop", "initFilePath=/tmp/t/none"},
             "could not create /home/ann: Skeleton directory not found; /home/ann was left behind, owned by root:root", 1,
             {{"/home/ann", "dir 0700 0:0"}}},
            // What it left is root's, and the provider removes no directory of root's.
            {Who::root, {"delete", "/home/ann"}, "refused: /home/ann belongs to root, not to a user: it is no user's home",
             5, {{"/home/ann", "dir 0700 0:0"}}},
            // The move keeps the home's own digits: the user is not locked out.
            {Who::root, {"modify", "/home/joe", "--new-path", "/home/export/joe"},
             "moved /home/joe to /home/export/joe, mode 0700 kept", 0,
             {{"/home/joe", "absent"}, {"/home/export/joe", kNobodyHome}, {"/home/export", "dir 0755 0:0"}}},
            {Who::root, {"modify", "/home/jeo", "--mode", "700"}, "no such home directory: /home/jeo", 4,
             {{"/home/jeo", "absent"}}},
            {Who::root, {"modify", "/home/export/joe", "--mode", "750"},
             "set the mode of /home/export/joe to 0750 (was 0700)", 0, {{"/home/export/joe", "dir 0750 65534:65534"}}},
            {Who::root, {"modify", "/home/export/joe"}, "/home/export/joe unchanged: mode 0750", 0,
             {{"/home/export/joe", "dir 0750 65534:65534"}}},
            {Who::root, {"modify", "/home/export/joe", "--new-path", "/tmp"}, "refused: /tmp is a protected system directory",
             5, {{"/home/export/joe", "dir 0750 65534:65534"}}},
            {Who::root, {"modify", "/home/new", "--create", "--uid", "nobody", "--skel", kSkel, "--mode", "711"},
             std::string("created /home/new: mode 0711, owner nobody:nogroup ") + kCopied, 0,
             {{"/home/new", "dir 0711 65534:65534"}}},
            {Who::root, {"delete", "/home/jeo"}, "no such home directory: /home/jeo", 4, {}},
            {Who::root, {"delete", "/home"}, "refused: /home is a protected system directory", 5,
             {{"/home/export/joe", "dir 0750 65534:65534"}}},
            {Who::root, {"delete", "/home/new"}, std::string("deleted /home/new ") + kTree, 0, {{"/home/new", "absent"}}},
            {Who::root, {"get", "/home/export/joe"}, "/home/export/joe exists: mode 0750, owner nobody:nogroup", 0, {}},
            {Who::root, {"get", "/home/jeo"}, "no such home directory: /home/jeo", 4, {}},
            {Who::root, {"get-property", "/home/export/joe", "ownerPerms"}, "ownerPerms of /home/export/joe: 7", 0, {}},
            {Who::root, {"get-property", "/home/export/joe", "ownerperm"},
             std::string("cimom: no property 'ownerperm'; the names are ") + kNames, 2, {}},
            {Who::root, {"enum-instances"}, "not supported: enumerate instances of Vellmar_UserHomeDirectory", 1, {}},
            // Refused by the policy: said so, exit 3, nothing touched.
            {Who::ungranted, {"create", "/home/nob/alice2", "--uid", "nobody", "--mode", "700"}, denied + "manage in " + kEmptyPolicy, 3,
             {{"/home/nob/alice2", "absent"}}},
            {Who::ungranted, {"get", "/home/export/joe"}, denied + "read in " + kEmptyPolicy, 3, {}},
            {Who::ungranted, {"delete", "/home/export/joe"}, denied + "manage in " + kEmptyPolicy, 3,
             {{"/home/export/joe", "dir 0750 65534:65534"}}},
            // Granted, nobody makes and removes a home where it may write.
            {Who::granted, {"create", "/home/nob/alice2", "--uid", "nobody", "--skel", kSkel, "--mode", "700"},
             std::string("created /home/nob/alice2: mode 0700, owner nobody:nogroup ") + kCopied, 0,
             {{"/home/nob/alice2", kNobodyHome}}},
            {Who::granted, {"delete", "/home/nob/alice2"}, std::string("deleted /home/nob/alice2 ") + kTree, 0,
             {{"/home/nob/alice2", "absent"}}},
            // The parents a create or move makes let the owner through to the home.
            {Who::granted, {"get", "/home/export/joe"}, "/home/export/joe exists: mode 0750, owner nobody:nogroup", 0, {}},
            {Who::granted, {"create", "/home/nob/deep/er/alice3", "--uid", "nobody", "--skel", kSkel, "--mode", "700"},
             std::string("created /home/nob/deep/er/alice3: mode 0700, owner nobody:nogroup ") + kCopied, 0,
             {{"/home/nob/deep", "dir 0755 65534:65534"}, {"/home/nob/deep/er", "dir 0755 65534:65534"},
              {"/home/nob/deep/er/alice3", kNobodyHome}}},
            // A tree of root's is no user's home, whoever asks.
            {Who::root, {"create", "/home/locked", "--uid", "root", "--skel", kSkel, "--mode", "700"},
             std::string("created /home/locked: mode 0700, owner root:root ") + kCopied, 0, {}},
            {Who::granted, {"get", "/home/locked/x"}, "could not examine /home/locked/x: Permission denied", 1, {}},
            {Who::granted, {"modify", "/home/locked/x", "--mode", "700"},
             "could not examine /home/locked/x: Permission denied", 1, {}},
            {Who::granted, {"delete", "/home/locked"},
             "refused: /home/locked belongs to root, not to a user: it is no user's home", 5,
             {{"/home/locked", "dir 0700 0:0"}}},
        });
    });
}

// What the provider would read otherwise than the command line checks it, and
// what is not a home directory at all, is refused before anything is sent:
// a dry run refuses it with the same status as the real run.
TEST(CommandLine, RefusesWhatTheProviderWouldTakeOtherwise) {
    inWorld([] {
        ASSERT_EQ(run(Who::root, {"create", "/home/s1", "--uid", "nobody", "--skel", kSkel, "--mode", "700"}).status, 0);
        ASSERT_TRUE(writeFile("/home/file", "x"));
        ASSERT_EQ(::mkfifo("/home/fifo", 0644), 0);
        ASSERT_EQ(::symlink("/home/s1", "/home/link"), 0);
        ASSERT_EQ(::symlink("usr/lib", "/home/lib"), 0);
        const std::string home = "dir 0700 65534:65534";
        const std::string spaced = "begins or ends with white space, which the provider would drop";
        const std::string allNames = std::string(kNames) + ", initFilePath";
        const std::string digits =
            "cimom: give all three of --owner-perms, --group-perms and --world-perms (or --mode): the provider "
            "ignores fewer and uses 0750";
        runRows({
            // White space at either end: the provider would trim it.
            {Who::root, {"delete", "/home/s1 "}, "cimom: the home directory '/home/s1 ' " + spaced, 2, {{"/home/s1", home}}},
            // (printed with the tab escaped, as every control character is)
            {Who::root, {"modify", "/home/s1", "--new-path", "/home/s3\t"}, "cimom: --new-path '/home/s3\\t' " + spaced, 2,
             {{"/home/s1", home}}},
            {Who::root, {"create", "/home/s2", "--uid", "nobody", "--skel", " /tmp/t/skel"},
             "cimom: --skel ' /tmp/t/skel' " + spaced, 2, {{"/home/s2", "absent"}}},
            {Who::root, {"create", "/home/s2", "--uid", "nobody", "--init-files", "1", "--init-file-path", "/tmp/t/skel "},
             "cimom: --init-file-path '/tmp/t/skel ' " + spaced, 2, {{"/home/s2", "absent"}}},
            // Not a directory, looked at without following a link.
            {Who::root, {"delete", "/home/file"}, "refused: /home/file is a regular file, not a home directory", 4,
             {{"/home/file", "file 0644 0:0"}}},
            {Who::root, {"delete", "/home/fifo"}, "refused: /home/fifo is a FIFO, not a home directory", 4,
             {{"/home/fifo", "other 0644 0:0"}}},
            {Who::root, {"delete", "/home/link/"}, "refused: /home/link is a symbolic link, not a home directory", 4,
             {{"/home/link", "link 0777 0:0"}, {"/home/s1", home}}},
            {Who::root, {"delete", "/home/lib", "--dry-run"}, "refused: /home/lib is a symbolic link, not a home directory",
             4, {}},
            {Who::root, {"delete", "/home/lib"}, "refused: /home/lib is a symbolic link, not a home directory", 4,
             {{"/home/lib", "link 0777 0:0"}}},
            {Who::root, {"modify", "/home/link", "--mode", "777", "--dry-run"},
             "refused: /home/link is a symbolic link, not a home directory", 4, {}},
            {Who::root, {"modify", "/home/link", "--mode", "777"}, "refused: /home/link is a symbolic link, not a home directory",
             4, {{"/home/s1", home}}},
            {Who::root, {"modify", "/home/file", "--new-path", "/home/moved"},
             "refused: /home/file is a regular file, not a home directory", 4, {{"/home/moved", "absent"}}},
            {Who::root, {"get", "/home/file"}, "refused: /home/file is a regular file, not a home directory", 4, {}},
            {Who::root, {"get", "/home/fifo"}, "refused: /home/fifo is a FIFO, not a home directory", 4, {}},
            {Who::root, {"get", "/home/link"}, "refused: /home/link is a symbolic link, not a home directory", 4, {}},
            {Who::root, {"get-property", "/home/link", "ownerPerms"},
             "refused: /home/link is a symbolic link, not a home directory", 4, {}},
            // "." and ".." components: the checks would look at the text.
            {Who::root, {"create", "/home/nx2/../dd2", "--uid", "nobody"},
             "cimom: the home directory '/home/nx2/../dd2' has a '..' component: name the directory itself", 2,
             {{"/home/dd2", "absent"}, {"/home/nx2", "absent"}}},
            {Who::root, {"modify", "/home/s1", "--new-path", "/home/./s4"},
             "cimom: --new-path '/home/./s4' has a '.' component: name the directory itself", 2, {{"/home/s1", home}}},
            // One or two digits: refused for create, filled from the home's
            // own mode for modify.
            {Who::root, {"create", "/home/p4", "--uid", "nobody", "--owner-perms", "7"}, digits, 2, {{"/home/p4", "absent"}}},
            {Who::root, {"create", "/home/p4", "--uid", "nobody", "--prop", "ownerPerms=7", "--dry-run"}, digits, 2, {}},
            {Who::root, {"modify", "/home/s1", "--world-perms", "5", "--dry-run"},
             "would set the mode of /home/s1 to 0705 (now 0700)", 0, {{"/home/s1", home}}},
            {Who::root, {"modify", "/home/s1", "--world-perms", "5"}, "set the mode of /home/s1 to 0705 (was 0700)", 0,
             {{"/home/s1", "dir 0705 65534:65534"}}},
            // Property names for the raw escapes, spelt exactly.
            {Who::root, {"create", "/home/p5", "--uid", "nobody", "--prop", "ownerperms=7"},
             "cimom: unknown property 'ownerperms' for --prop; the names are " + allNames, 2, {{"/home/p5", "absent"}}},
            {Who::root, {"modify", "/home/s1", "--omit", "bogus"},
             "cimom: unknown property 'bogus' for --omit; the names are " + allNames + ", newPathName", 2, {}},
            {Who::root, {"create", "/home/p5", "--uid", "nobody", "--null-prop", "newPathName"},
             "cimom: unknown property 'newPathName' for --null-prop; the names are " + allNames, 2, {}},
            // The dry run fails where the real run would, with its status:
            // an option is refused as a bad argument; what the raw escapes
            // send reaches the provider, whose refusal the dry run foretells.
            {Who::root, {"create", "/home/p6", "--uid", "nobody", "--owner-perms", "9", "--group-perms", "5",
                         "--world-perms", "0", "--dry-run"},
             "cimom: bad --owner-perms '9': one octal digit (0 to 7) expected", 2, {}},
            {Who::root, {"create", "/home/p6", "--uid", "nobody", "--owner-perms", "9", "--group-perms", "5",
                         "--world-perms", "0"},
             "cimom: bad --owner-perms '9': one octal digit (0 to 7) expected", 2, {{"/home/p6", "absent"}}},
            {Who::root, {"modify", "/home/s1", "--prop", "worldPerms=8", "--dry-run"},
             "would fail: the provider refuses worldPerms '8', not a digit from 0 to 7", 1, {}},
            {Who::root, {"modify", "/home/s1", "--prop", "worldPerms=8"}, "could not modify /home/s1: worldPerms is invalid",
             1, {{"/home/s1", "dir 0705 65534:65534"}}},
            {Who::root, {"create", "/home/p6", "--uid", "nobody", "--prop", "uid=joe", "--dry-run"},
             "would fail: the provider refuses uid 'joe', not a user id", 1, {}},
            // A vertical tab or a form feed is no white space to the provider.
            {Who::root, {"create", "/home/p6", "--uid", "nobody", "--prop", "uid=\v5", "--dry-run"},
             "would fail: the provider refuses uid '\\x0b5', not a user id", 1, {}},
            {Who::root, {"create", "/home/p6", "--uid", "nobody", "--prop", "uid=\v5"},
             "could not create /home/p6: uid is invalid", 1, {{"/home/p6", "absent"}}},
            {Who::root, {"modify", "/home/s1", "--prop", "worldPerms=\f4", "--dry-run"},
             "would fail: the provider refuses worldPerms '\\x0c4', not a digit from 0 to 7", 1, {}},
            {Who::root, {"modify", "/home/s1", "--prop", "worldPerms=\f4"}, "could not modify /home/s1: worldPerms is invalid",
             1, {{"/home/s1", "dir 0705 65534:65534"}}},
            {Who::root, {"modify", "/home/s1", "--prop", "worldPerms= 04", "--dry-run"},
             "would set the mode of /home/s1 to 0704 (now 0705)", 0, {}},
            {Who::root, {"create", "/home/p6", "--uid", "nobody", "--omit", "Name", "--dry-run"},
             "would fail: the provider refuses a request without a value for Name", 1, {}},
            {Who::root, {"create", "/home/p6", "--uid", "nobody", "--omit", "Name"},
             "could not create /home/p6: NameProp is NULL", 1, {{"/home/p6", "absent"}}},
            // The real run of this one is in the first table.
            {Who::root, {"create", "/home/p6", "--uid", "nobody", "--prop", "initFiles=1", "--prop",
                         "initFilePath=/tmp/t/skel/big", "--dry-run"},
             "would fail: cannot read the template /tmp/t/skel/big: Not a directory", 1, {}},
            {Who::root, {"create", "/home/p6", "--uid", "nobody", "--skel", "/tmp/t/skel/big"},
             "cimom: cannot read the directory /tmp/t/skel/big for --skel: Not a directory", 2, {{"/home/p6", "absent"}}},
            {Who::root, {"create", "/home/p6", "--uid", "nobody", "--init-files", "1", "--init-file-path", "skel"},
             "cimom: --init-file-path must be an absolute path, not 'skel'", 2, {{"/home/p6", "absent"}}},
            // A create names the home's owner.
            {Who::root, {"create", "/home/dave"}, "cimom: create needs --uid: the user who will own the home", 2,
             {{"/home/dave", "absent"}}},
            {Who::root, {"modify", "/home/dave", "--create"},
             "cimom: modify --create needs --uid: the user who will own the home", 2, {{"/home/dave", "absent"}}},
            // A trailing slash names the same home.
            {Who::root, {"modify", "/home/s1", "--new-path", "/home/s1/"}, "/home/s1 unchanged: mode 0705", 0,
             {{"/home/s1", "dir 0705 65534:65534"}}},
            {Who::root, {"modify", "/home//s1/", "--dry-run"}, "would leave /home/s1 unchanged: mode 0705", 0, {}},
            // A move into itself, by its text or through a link.
            {Who::root, {"modify", "/home/s1", "--new-path", "/home/s1/sub/deeper"},
             "cimom: cannot move /home/s1 into itself (/home/s1/sub/deeper)", 2, {{"/home/s1/sub", "absent"}}},
            {Who::root, {"modify", "/home/s1", "--new-path", "/home/link/sub"},
             "refused: cannot move /home/s1 into itself (/home/link/sub)", 2,
             {{"/home/s1/sub", "absent"}, {"/home/s1", "dir 0705 65534:65534"}}},
        });
    });
}

// A dry run says what the request would do and changes nothing at all.
TEST(CommandLine, DryRunsSayWhatWouldHappenAndChangeNothing) {
    inWorld([] {
        ASSERT_EQ(run(Who::root, {"create", "/home/joe", "--uid", "nobody", "--skel", kSkel, "--mode", "700"}).status, 0);
        const auto before = statSnapshot("/home");
        const Row rows[] = {
            {Who::root, {"create", "/home/a/b/dry", "--uid", "nobody", "--skel", kSkel, "--mode", "700", "--dry-run"},
             "would create /home/a/b/dry: mode 0700, owner nobody:nogroup (5 files, 2 directories, 5.0 KiB to copy; 1 "
             "symbolic link passed over)",
             0, {}},
            {Who::root, {"create", "/home/joe", "--uid", "nobody", "--dry-run"}, "refused: /home/joe already exists", 6, {}},
            {Who::root, {"modify", "/home/joe", "--new-path", "/home/b/joe", "--dry-run"},
             std::string("would move /home/joe to /home/b/joe ") + kTree + ", mode 0700 kept", 0, {}},
            {Who::root, {"modify", "/home/joe", "--mode", "711", "--dry-run"},
             "would set the mode of /home/joe to 0711 (now 0700)", 0, {}},
            {Who::root, {"modify", "/home/jeo", "--create", "--uid", "nobody", "--skel", kSkel, "--dry-run"},
             "would create /home/jeo: mode 0750, owner nobody:nogroup (5 files, 2 directories, 5.0 KiB to copy; 1 "
             "symbolic link passed over)",
             0, {}},
            {Who::root, {"modify", "/home/joe", "--new-path", "/home", "--dry-run"},
             "refused: /home is a protected system directory", 5, {}},
            {Who::root, {"delete", "/home/joe", "--dry-run"}, std::string("would delete /home/joe ") + kTree, 0, {}},
            {Who::ungranted, {"delete", "/home/joe", "--dry-run"},
             std::string("permission denied: nobody lacks vellmar.admin.usermgr.manage in ") + kEmptyPolicy, 3, {}},
        };
        runRows({std::begin(rows), std::end(rows)});
        EXPECT_EQ(statSnapshot("/home"), before);
    });
}

// The verb of a first line, a dry run's words and the real run's made one:
// "would create" and "created" are both "create", "would fail" and "could
// not" both "fail".
std::string verbOf(const std::string &line) {
    const std::pair<const char *, const char *> verbs[] = {
        {"would create ", "create"}, {"created ", "create"}, {"would fail: ", "fail"}, {"could not ", "fail"},
        {"would set ", "set"},       {"set ", "set"},         {"would move ", "move"},  {"moved ", "move"},
        {"would delete ", "delete"}, {"deleted ", "delete"}, {"would leave ", "keep"},  {"refused: ", "refuse"},
        {"cimom: ", "bad arguments"}};
    for (const auto &[prefix, verb] : verbs) {
        if (line.starts_with(prefix)) return verb;
    }
    return line.find(" unchanged: ") != std::string::npos ? "keep" : "unknown: " + line;
}

bool hasControlCharacter(const std::string &text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Hostile texts for one property of a create or a modify, sent through the
// raw escape: white space of every kind at either end, and numbers the
// provider reads otherwise than a quick reading would.
std::vector<std::vector<std::string>> hostileRequests() {
    const char *spaces[] = {" ", "\t", "\n", "\r", "\v", "\f"};
    std::vector<std::pair<std::string, std::string>> props; // NAME, VALUE
    for (const char *space : spaces) {
        for (const auto &[name, value] : {std::pair{"uid", "65534"}, {"worldPerms", "5"}, {"primaryGroup", "nogroup"},
                                          {"initFilePath", kSkel}}) {
            props.push_back({name, space + std::string(value)});
            props.push_back({name, std::string(value) + space});
        }
    }
    for (const char *uid : {"0005", "+5", "0x5", "4294967295", "4294967294", "-1", "", "99999999999999999999"})
        props.push_back({"uid", uid});
    for (const char *digit : {"07", "8", "-1", " 7", "0005", "+5", "0x5", "4294967295", ""})
        props.push_back({"worldPerms", digit});
    for (const char *group : {"no-such-group", "65534", "0x5", "4294967295", "-1", ""})
        props.push_back({"primaryGroup", group});
    props.push_back({"initFilePath", "/tmp/t/skel/big"}); // a regular file
    props.push_back({"initFilePath", "/tmp/t/none"});
    props.push_back({"initFilePath", "/home/open/lnk"}); // a link the provider does not follow

    std::vector<std::vector<std::string>> requests;
    int n = 0;
    for (const auto &[name, value] : props) {
        const std::string home = "/home/h" + std::to_string(++n);
        requests.push_back({"create", home, "--uid", "nobody", "--mode", "750", "--prop", "initFiles=1", "--prop",
                            "initFilePath=" + std::string(kSkel), "--prop", name + "=" + value});
        if (name != "initFilePath")
            requests.push_back({"modify", "/home/m", "--mode", "750", "--prop", name + "=" + value});
    }
    // Names: white space, line ends and escape sequences in them, a path
    // below a regular file and through links the provider does or does not
    // follow.
    for (const char *name : {"/home/n1\v", "\f/home/n2", " /home/n3", "/home/n4\n", "/home/e\x1b[2K\rcreated /etc/x",
                             "/home/file/n5", "/home/open/lnk/n6", "/home/ok/n7", "/home/mis/sing/n8",
                             "/home/rel/n9", "/home/loop/n10"})
        requests.push_back({"create", name, "--uid", "nobody", "--skel", kSkel});
    for (const char *to : {"/home/file/m2", "/home/open/lnk/m3", "\v/home/m4"})
        requests.push_back({"modify", "/home/m", "--new-path", to});
    // A home that is there, reached through a link the provider does not follow.
    requests.push_back({"modify", "/home/open/lnk/docs", "--mode", "700"});
    requests.push_back({"delete", "/home/open/lnk/docs"});
    return requests;
}

// Each request run as a dry run, then for real: the same exit status and the
// same verb, the first lines free of control characters, and a create that
// fails after making the home names it in its first line.
// A move across file systems (/home and /tmp are two here) that its copy
// would stop: the dry run says so and why, with the real run's status,
// and the real run's first line names the same cause.
TEST(CommandLine, AMoveAcrossFileSystemsThatWouldFailIsForetold) {
    inWorld([] {
        for (const char *home : {"/home/joe", "/home/big"}) {
            ASSERT_EQ(::mkdir(home, 0700), 0);
            ASSERT_EQ(::chown(home, kNobody, kNogroup), 0);
        }
        ASSERT_EQ(::mkdir("/home/joe/sub", 0700), 0);
        ASSERT_EQ(::chown("/home/joe/sub", kNobody, kNogroup), 0);
        ASSERT_TRUE(writeFile("/home/joe/sub/rootonly", "root's\n", 0600)); // an administrator's copy, say
        ASSERT_TRUE(writeFile("/home/big/data", std::string(1 << 20, 'd')));
        ASSERT_EQ(::chown("/home/big/data", kNobody, kNogroup), 0);
        ASSERT_EQ(::mkdir("/tmp/t/small", 0755), 0);
        ASSERT_EQ(::mount("tmpfs", "/tmp/t/small", "tmpfs", 0, "size=64k"), 0);
        struct Case {
            const char *home, *target, *cause, *foretold;
        };
        const Case cases[] = {
            {"/home/joe", "/tmp/t/joe", "/home/joe/sub/rootonly may not be read by its owner",
             "/home/joe/sub/rootonly may not be read by its owner"},
            {"/home/big", "/tmp/t/small/big", "/home/big/data: no room on the target's file system",
             "no room on the target's file system (1048576 bytes to copy, 65536 free)"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.home);
            // Owners, modes and content; the set-aside and return of the
            // home change its parent's times and its own change time.
            const Snapshot before = snapshot("/home");
            Result dry = run(Who::root, {"modify", c.home, "--new-path", c.target, "--dry-run"});
            EXPECT_EQ(dry.first(), "would fail: cannot move " + std::string(c.home) + " to " + c.target + ": " +
                                       c.foretold);
            Result real = run(Who::root, {"modify", c.home, "--new-path", c.target});
            EXPECT_EQ(real.first(), "could not move " + std::string(c.home) + ": Could not move " + c.home + " to " +
                                        c.target + ": " + c.cause);
            EXPECT_EQ(dry.status, 1);
            EXPECT_EQ(real.status, dry.status);
            EXPECT_EQ(snapshot("/home"), before);
            EXPECT_EQ(stateOf(c.target), "absent");
        }
        EXPECT_EQ(statSnapshot("/tmp/t/small").size(), 1u); // nothing left behind
    });
}

TEST(CommandLine, DryRunsForetellTheRealRunOverHostileInputs) {
    inWorld([] {
        ASSERT_EQ(run(Who::root, {"create", "/home/m", "--uid", "nobody", "--skel", kSkel}).status, 0);
        ASSERT_TRUE(writeFile("/home/file", "x"));
        ASSERT_EQ(::mkdir("/home/open", 0777), 0);
        ASSERT_EQ(::chmod("/home/open", 0777), 0);
        ASSERT_EQ(::symlink(kSkel, "/home/open/lnk"), 0);
        ASSERT_EQ(::symlink("/tmp/t", "/home/ok"), 0);
        ASSERT_EQ(::symlink("../home/./ok", "/home/rel"), 0); // relative, to a link that is followed too
        ASSERT_EQ(::symlink("loop", "/home/loop"), 0);
        // The template is read, and reached through the link no request may take.
        const auto skeleton = statSnapshot(kSkel);
        for (std::vector<std::string> args : hostileRequests()) {
            std::string shown;
            for (const std::string &a : args) shown += a + " ";
            SCOPED_TRACE(shown);
            const bool existed = exists(args[1]);
            args.push_back("--dry-run");
            const Result dry = run(Who::root, args);
            args.pop_back();
            const Result real = run(Who::root, args);
            EXPECT_EQ(dry.status, real.status) << dry.first() << "\n" << real.first();
            EXPECT_EQ(verbOf(dry.first()), verbOf(real.first())) << dry.first() << "\n" << real.first();
            EXPECT_FALSE(hasControlCharacter(dry.first()) || hasControlCharacter(real.first()))
                << dry.first() << "\n" << real.first();
            if (!existed && real.status != 0 && exists(args[1])) {
                EXPECT_NE(real.first().find(" was left behind, owned by "), std::string::npos) << real.first();
            }
        }
        EXPECT_EQ(statSnapshot(kSkel), skeleton);
    });
}

// --json: one object of schema 1 for every outcome, bad arguments included.
TEST(CommandLine, JsonFollowsSchemaOne) {
    inWorld([] {
        Result created = run(Who::root, {"--json", "create", "/home/joe", "--uid", "nobody", "--skel", kSkel, "--mode", "0700"});
        ASSERT_EQ(created.status, 0) << created.out << created.err;
        nlohmann::json c = nlohmann::json::parse(created.out);
        EXPECT_EQ(c["schema"], 1);
        EXPECT_EQ(c["ok"], true);
        EXPECT_EQ(c["status"], 0);
        EXPECT_EQ(c["summary"], std::string("created /home/joe: mode 0700, owner nobody:nogroup ") + kCopied);
        EXPECT_EQ(c["exists"], true);
        EXPECT_EQ(c["mode"], "0700");
        EXPECT_EQ(c["tree"], nlohmann::json({{"files", 5}, {"directories", 2}, {"symbolicLinks", 0},
                                             {"otherObjects", 0}, {"bytes", 5114}}));
        EXPECT_TRUE(c["exception"].is_null());
        EXPECT_TRUE(c["logEntries"].is_array());

        Result got = run(Who::root, {"--json", "get", "/home/joe"});
        nlohmann::json g = nlohmann::json::parse(got.out);
        EXPECT_EQ(g["ok"], true);
        EXPECT_EQ(g["exists"], true);
        EXPECT_EQ(g["mode"], "0700");
        EXPECT_EQ(g["properties"]["Name"], "/home/joe");
        EXPECT_EQ(g["properties"]["ownerPerms"], "7");
        EXPECT_EQ(g["properties"]["worldPerms"], "0");
        EXPECT_EQ(g["properties"]["homeDirForceModify"], false);
        EXPECT_EQ(g["properties"]["initFiles"], false);
        EXPECT_EQ(g["properties"].size(), 12u);
        EXPECT_EQ(g["owner"], nlohmann::json({{"user", "nobody"}, {"uid", 65534}, {"group", "nogroup"}, {"gid", 65534}}));
        EXPECT_EQ(g["properties"]["userName"], "") << "the provider's own answer stays whole in JSON";
        // People see only what the provider says something about.
        Result shown = run(Who::root, {"get", "/home/joe"});
        EXPECT_EQ(shown.out.find("userName"), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("ownerPerms"), std::string::npos) << shown.out;

        const struct {
            std::vector<std::string> args;
            int status;
            nlohmann::json exists; // null: not known
            const char *summaryStart;
        } cases[] = {
            {{"--json", "get", "/home/jeo"}, 4, false, "no such home directory: /home/jeo"},
            {{"--json", "create", "joe"}, 2, nullptr, "the home directory must be an absolute path"},
            {{"--json", "create", "/home/x", "--mode", "9"}, 2, nullptr, "bad --mode '9'"},
            {{"--json", "delete", "/home"}, 5, true, "refused: /home is a protected system directory"},
            {{"--json", "bogus"}, 2, nullptr, "unknown command 'bogus'"},
            {{"--json", "--provider", "/nonexistent.so", "get", "/home/joe"}, 1, nullptr,
             "cannot load provider /nonexistent.so"},
        };
        for (const auto &k : cases) {
            SCOPED_TRACE(k.args[1]);
            Result r = run(Who::root, k.args);
            EXPECT_EQ(r.status, k.status);
            EXPECT_EQ(r.err, "");
            nlohmann::json j = nlohmann::json::parse(r.out);
            EXPECT_EQ(j["schema"], 1);
            EXPECT_EQ(j["ok"], false);
            EXPECT_EQ(j["status"], k.status);
            EXPECT_TRUE(j["summary"].get<std::string>().starts_with(k.summaryStart)) << j["summary"];
            EXPECT_EQ(j["exists"], k.exists) << r.out;
        }
        Result refused = run(Who::root, {"--json", "delete", "/home"});
        nlohmann::json d = nlohmann::json::parse(refused.out);
        EXPECT_EQ(d["exception"]["text"], "Attempting to delete an important directory");
    });
}

// Sizes in the first lines: exact below a KiB, then one decimal, rounded
// into the next unit rather than shown as 1024.0 of the last.
TEST(CommandLine, SizesReadInBinaryUnits) {
    const struct {
        std::uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 bytes"},          {1, "1 byte"},           {1023, "1023 bytes"},
        {1024, "1.0 KiB"},       {1536, "1.5 KiB"},       {5114, "5.0 KiB"},
        {1048575, "1.0 MiB"},    {1048576, "1.0 MiB"},    {8ULL << 30, "8.0 GiB"},
        {~0ULL, "16.0 EiB"},
    };
    for (const auto &c : cases) EXPECT_EQ(cimom::sizeText(c.bytes), c.text) << c.bytes;
}

// A tree big enough that its create and delete take more than a second.
void makeBigSkeleton(const std::string &root, int dirs, int filesPerDir) {
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    for (int d = 0; d < dirs; ++d) {
        std::string dir = root + "/d" + std::to_string(d);
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        for (int f = 0; f < filesPerDir; ++f) {
            int fd = ::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
}

// On a terminal a long create or delete shows objects done against objects
// counted on standard error and ends with the summary line; on a pipe, or
// with --json, there is no trace of it.
TEST(CommandLine, LongWorkShowsProgressOnATerminalOnly) {
    inWorld([] {
        makeBigSkeleton("/tmp/t/big", 300, 400);
        const std::string copied = "(120000 files, 300 directories, 0 bytes copied)";
        auto timed = [](const std::function<Result()> &f, double *seconds) {
            auto start = std::chrono::steady_clock::now();
            Result r = f();
            *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return r;
        };
        Result piped = run(Who::root, {"create", "/home/p", "--uid", "nobody", "--skel", "/tmp/t/big"});
        EXPECT_EQ(piped.status, 0) << piped.out;
        EXPECT_EQ(piped.out, "created /home/p: mode 0750, owner nobody:nogroup " + copied + "\n");
        EXPECT_EQ(piped.err, "");
        Result quiet = run(Who::root, {"delete", "/home/p"});
        EXPECT_EQ(quiet.out, "deleted /home/p (120000 files, 300 directories, 0 bytes)\n");
        EXPECT_EQ(quiet.err, "");

        double showing = 0;
        Result shown = timed([] { return runOnTerminal(Who::root, {"create", "/home/t", "--uid", "nobody", "--skel", "/tmp/t/big"}); },
                             &showing);
        EXPECT_EQ(shown.status, 0);
        EXPECT_TRUE(shown.out.ends_with("created /home/t: mode 0750, owner nobody:nogroup " + copied + "\r\n")) << shown.out;
        Result json = runOnTerminal(Who::root, {"--json", "delete", "/home/t"});
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.out.find("deleting"), std::string::npos) << json.out;
        EXPECT_EQ(json.out.front(), '{') << json.out;

        // Progress starts after a second and is redrawn four times a second.
        if (showing < 1.5) GTEST_SKIP() << "the create took " << showing << " s, too short to show progress";
        EXPECT_NE(shown.out.find("creating /home/t: "), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find(" of 120300 objects"), std::string::npos) << shown.out;
    });
}

// The audit trail: one authpriv line for every change asked for, refused
// and failed ones included, naming the real user (and beside it, for root,
// whom sudo says ran it), the paths and the outcome; nothing for a dry run
// or a read.
TEST(CommandLine, WritesEveryChangeToTheAuditTrail) {
    inWorld([] {
        std::unique_ptr<SyslogSink> sink = prepareLogDev(kWork);
        ASSERT_TRUE(bindLogDev(kWork));
        ASSERT_EQ(::mkdir("/home/locked", 0700), 0);
        const std::string odd = "/home/odd\nuser=\"x\"";
        struct Step {
            Who who;
            const char *sudoUser; // SUDO_USER as the caller's environment says
            std::vector<std::string> args;
        } steps[] = {
            {Who::root, nullptr, {"create", "/home/joe", "--uid", "nobody", "--skel", kSkel}},
            {Who::root, nullptr, {"create", "/home/joe", "--uid", "nobody"}},
            {Who::root, nullptr, {"create", "/home/dry", "--uid", "nobody", "--dry-run"}},
            {Who::root, nullptr, {"get", "/home/joe"}},
            {Who::root, "ann", {"modify", "/home/joe", "--new-path", odd}},
            {Who::ungranted, "root", {"delete", odd}},
            {Who::granted, nullptr, {"delete", "/home/locked"}},
            {Who::root, nullptr, {"delete", "/home"}},
            {Who::root, nullptr, {"set-property", odd, "worldPerms", "7"}},
            {Who::root, nullptr, {"delete", odd}},
        };
        for (const Step &step : steps) {
            if (step.sudoUser) ::setenv("SUDO_USER", step.sudoUser, 1);
            else ::unsetenv("SUDO_USER");
            run(step.who, step.args);
        }
        const std::string q = "\"", quotedOdd = "\"/home/odd\\x0auser=\\\"x\\\"\"";
        const std::string where = " address=local path=";
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"<85>", "create user=\"root\"" + where + q + "/home/joe" + q + " outcome=done"},
            {"<84>", "create user=\"root\"" + where + q + "/home/joe" + q +
                         " outcome=refused exit=6 reason=\"refused: /home/joe already exists\""},
            {"<85>", "modify user=\"root\" sudo-user=\"ann\"" + where + q + "/home/joe" + q + " new-path=" + quotedOdd +
                         " outcome=done"},
            {"<84>", "delete user=\"nobody\"" + where + quotedOdd +
                         " outcome=refused exit=3 reason=\"permission denied: nobody lacks vellmar.admin.usermgr.manage "
                         "in " + kEmptyPolicy + "\""},
            {"<84>", "delete user=\"nobody\"" + where + q + "/home/locked" + q +
                         " outcome=refused exit=5 reason=\"refused: /home/locked belongs to root, not to a user: it is "
                         "no user's home\""},
            {"<84>", "delete user=\"root\"" + where + q + "/home" + q +
                         " outcome=refused exit=5 reason=\"refused: /home is a protected system directory\""},
            {"<84>", "set-property user=\"root\"" + where + quotedOdd +
                         " outcome=failed exit=1 reason=\"not supported: set property of Vellmar_UserHomeDirectory\""},
            {"<85>", "delete user=\"root\"" + where + quotedOdd + " outcome=done"},
        };
        std::vector<std::string> lines = sink->lines(), audit;
        for (const std::string &l : lines)
            if (l.find("cimom[") != std::string::npos) audit.push_back(l);
        ASSERT_EQ(audit.size(), expected.size()) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < audit.size(); ++i) {
            EXPECT_TRUE(audit[i].starts_with(expected[i].first)) << audit[i];
            EXPECT_TRUE(audit[i].ends_with("]: " + expected[i].second)) << audit[i] << "\nexpected\n" << expected[i].second;
        }
        // The example's walk changes real directories: its changes are there too.
        ASSERT_EQ(run(Who::root, {"example"}).status, 0);
        std::vector<std::string> walked;
        for (const std::string &l : sink->lines())
            if (l.find("cimom[") != std::string::npos && l.find("/cimom-example.") != std::string::npos)
                walked.push_back(l.substr(l.find("]: ") + 3, l.find(' ', l.find("]: ") + 3) - l.find("]: ") - 3));
        EXPECT_EQ(walked, (std::vector<std::string>{"create", "modify", "modify", "delete"}));
    });
}

// A create whose template holds what a copy does not take as it is says
// so in its first line, and --json lists each object; a file the disk had
// no room for is named as such.
TEST(CommandLine, CountsWhatACreateDidNotCopyAsItWas) {
    inWorld([] {
        // A template nobody keeps is copied as far as nobody could read it.
        const std::string odd = "/tmp/t/odd";
        ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(odd + "/plain", "plain\n"));
        ASSERT_TRUE(writeFile(odd + "/suid", "#!/bin/sh\n", 04755));
        ASSERT_EQ(::chmod((odd + "/suid").c_str(), 04755), 0);
        ASSERT_TRUE(writeFile(odd + "/secret", "root's\n", 0600));
        ASSERT_EQ(::mkfifo((odd + "/fifo").c_str(), 0644), 0);
        ASSERT_EQ(::symlink("/etc/shadow", (odd + "/link").c_str()), 0);
        for (const char *mine : {"", "/plain", "/suid", "/fifo"})
            ASSERT_EQ(::lchown((odd + mine).c_str(), kNobody, kNogroup), 0) << mine;
        ASSERT_EQ(::chmod((odd + "/suid").c_str(), 04755), 0); // lchown cleared it

        // A file system with room for the small file only.
        ASSERT_EQ(::mkdir("/home/small", 0755), 0);
        ASSERT_EQ(::mount("tmpfs", "/home/small", "tmpfs", 0, "size=64k"), 0);
        const std::string full = "/tmp/t/full";
        ASSERT_EQ(::mkdir(full.c_str(), 0755), 0);
        ASSERT_TRUE(writeFile(full + "/big", std::string(1 << 20, 'b')));
        ASSERT_TRUE(writeFile(full + "/small", "small\n"));

        // A set-id file its keeper may not read is not copied at all: it
        // has no bits to drop.
        const std::string locked = "/tmp/t/locked";
        ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
        ASSERT_EQ(::chown(locked.c_str(), kNobody, kNogroup), 0);
        ASSERT_TRUE(writeFile(locked + "/rootsuid", "root's\n", 04700));
        ASSERT_EQ(::chmod((locked + "/rootsuid").c_str(), 04700), 0);

        const std::string oddWords = "; 1 symbolic link, 1 special file passed over; 1 file not read; set-id bits "
                                     "dropped from 1 file)";
        runRows({
            {Who::root, {"create", "/home/locked", "--uid", "nobody", "--skel", locked},
             "created /home/locked: mode 0750, owner nobody:nogroup (0 files, 0 directories, 0 bytes copied; 1 file "
             "not read)",
             0, {{"/home/locked/rootsuid", "absent"}}},
            {Who::root, {"create", "/home/odd", "--uid", "nobody", "--skel", odd, "--dry-run"},
             "would create /home/odd: mode 0750, owner nobody:nogroup (3 files, 0 directories, 23 bytes to copy; 1 "
             "symbolic link, 1 special file passed over; set-id bits dropped from 1 file)",
             0, {}},
            {Who::root, {"create", "/home/odd", "--uid", "nobody", "--skel", odd},
             "created /home/odd: mode 0750, owner nobody:nogroup (2 files, 0 directories, 16 bytes copied" + oddWords, 0,
             {{"/home/odd/suid", "file 0755 65534:65534"}, {"/home/odd/secret", "absent"}}},
        });
        // How much of the big file fits depends on the page size.
        Result filled = run(Who::root, {"create", "/home/small/joe", "--uid", "nobody", "--skel", full});
        EXPECT_EQ(filled.status, 0) << filled.out;
        EXPECT_TRUE(filled.first().starts_with("created /home/small/joe: mode 0750, owner nobody:nogroup (2 files"))
            << filled.out;
        EXPECT_TRUE(filled.first().ends_with(" copied; 1 file not written for lack of space)")) << filled.out;
        nlohmann::json j = nlohmann::json::parse(
            run(Who::root, {"--json", "create", "/home/odd2", "--uid", "nobody", "--skel", odd}).out);
        std::set<std::string> listed;
        for (const auto &s : j["skipped"])
            listed.insert(s["path"].get<std::string>() + " " + s["object"].get<std::string>() + " " +
                          s["outcome"].get<std::string>());
        EXPECT_EQ(listed, (std::set<std::string>{odd + "/link symbolic link passed over",
                                                 odd + "/fifo special file passed over", odd + "/secret file not read",
                                                 odd + "/suid file set-id bits dropped"}))
            << j["skipped"];
    });
}

// The user database of the child: the machine's, and two accounts whose
// homes the test makes, moves and removes.
bool addTestAccounts() {
    const std::string passwd = readFile("/etc/passwd") + "ann:x:5001:65534::/home/ann:/bin/sh\n"
                                                         "bob:x:5002:65534::/home/b b/:/bin/sh\n";
    return writeFile("/tmp/t/passwd", passwd, 0644) &&
           ::mount("/tmp/t/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
}

// A move or delete leaves the user database as it was: the line after the
// first names each account whose home it was and what mends it, in words
// a shell takes back; get names the account whose home it reads.
TEST(CommandLine, SaysWhichAccountAMovedOrRemovedHomeBelongedTo) {
    inWorld([] {
        ASSERT_TRUE(addTestAccounts());
        for (const char *home : {"/home/ann", "/home/b b", "/home/nobody's"})
            ASSERT_EQ(run(Who::root, {"create", home, "--uid", "nobody"}).status, 0) << home;
        const struct {
            std::vector<std::string> args;
            const char *second; // the line after the first; "" for none
        } cases[] = {
            {{"get", "/home/ann"}, "the home of the account ann (uid 5001)"},
            {{"get", "/home/nobody's"}, ""},
            {{"modify", "/home/ann", "--new-path", "/home/x/ann", "--dry-run"},
             "the account ann (uid 5001) has /home/ann as its home: after the move, run usermod -d /home/x/ann ann"},
            {{"modify", "/home/ann", "--new-path", "/home/x/ann"},
             "the account ann (uid 5001) still has /home/ann as its home: run usermod -d /home/x/ann ann"},
            {{"modify", "/home/b b", "--new-path", "/home/bob's"},
             "the account bob (uid 5002) still has /home/b b as its home: run usermod -d '/home/bob'\\''s' bob"},
            {{"modify", "/home/x/ann", "--mode", "700"}, ""},
            {{"delete", "/home/bob's"}, ""},
            {{"create", "/home/ann", "--uid", "nobody"}, ""},
            {{"delete", "/home/ann", "--dry-run"},
             "the account ann (uid 5001) has /home/ann as its home, which would then be gone: give it another home "
             "(usermod -d DIR ann) or remove it (userdel ann)"},
            {{"delete", "/home/ann"},
             "the account ann (uid 5001) still points at the removed home /home/ann: give it another home (usermod "
             "-d DIR ann) or remove it (userdel ann)"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1]);
            Result r = run(Who::root, c.args);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            const std::size_t end = r.out.find('\n');
            const std::string rest = end == std::string::npos ? "" : r.out.substr(end + 1);
            const std::string second = rest.substr(0, rest.find('\n'));
            if (*c.second) EXPECT_EQ(second, c.second) << r.out;
            else EXPECT_FALSE(second.starts_with("the ")) << r.out;
        }
        Result gone = run(Who::root, {"get", "/home/ann"});
        EXPECT_EQ(gone.status, 4);
        EXPECT_EQ(gone.out, "no such home directory: /home/ann\nthe home of the account ann (uid 5001)\n");
        ASSERT_EQ(run(Who::root, {"create", "/home/b b", "--uid", "nobody"}).status, 0);
        nlohmann::json j = nlohmann::json::parse(run(Who::root, {"--json", "get", "/home/b b"}).out);
        EXPECT_EQ(j["accounts"], nlohmann::json::array({{{"user", "bob"}, {"uid", 5002}}}));
        EXPECT_EQ(j["notes"][0], "the home of the account bob (uid 5002)");
    });
}

// The machine an administrator's walk runs on: a scratch root, so that a
// faulty guard could reach nothing real, with the system's directories as
// plain ones of root's, a mount point, a root's and a system account's
// directory, ann's home, and a shared parent where bob's name now holds
// ann's home. The built programs are kept reachable.
bool prepareWalkRoot() {
    std::string build = WBEM_CIMOM_PATH;
    build.resize(build.rfind("/out/"));
    if (!enterScratchRoot(build)) return false;
    for (const char *dir : {"/tmp/t", "/tmp/t/logs", "/home/cwd", "/var/lib", "/var/lib/x", "/root", "/srv", "/boot",
                            "/etc/ssl", "/home/rootdir", "/home/daemondir", "/home/mnt", "/home/ann", "/home/shared",
                            "/home/shared/bob"})
        if (::mkdir(dir, 0755) != 0) return false;
    for (const char *file : {"/var/lib/x/f", "/root/f", "/srv/f", "/boot/f", "/etc/ssl/f", "/home/rootdir/f",
                             "/home/daemondir/f", "/home/ann/f", "/home/shared/bob/f"})
        if (!writeFile(file, "keep\n")) return false;
    return ::chmod("/tmp/t/logs", 01777) == 0 && ::chmod("/home/shared", 0775) == 0 &&
           ::chown("/home/daemondir", 1, 1) == 0 && ::chown("/home/ann", 5001, 65534) == 0 &&
           ::chown("/home/shared/bob", 5001, 65534) == 0 &&
           ::mount("tmpfs", "/home/mnt", "tmpfs", 0, "size=1m,mode=0755,uid=5001") == 0 &&
           writeFile("/etc/passwd", readFile("/etc/passwd") + "ann:x:5001:65534::/home/ann:/bin/sh\n"
                                                              "bob:x:5002:65534::/home/shared/bob:/bin/sh\n");
}

// An administrator's walk: whatever the grant, delete, re-permission and
// move refuse what is no user's home and change nothing; a user's home is
// changed; in a shared parent a swapped name is refused.
TEST(CommandLine, AnAdministratorChangesOnlyUsersHomes) {
    // Everything the walk names but /usr/lib, the machine's own, which the
    // scratch root holds read-only.
    auto walked = [] {
        std::map<std::string, std::string> all;
        for (const char *top : {"/var", "/root", "/srv", "/boot", "/etc/ssl", "/home"}) all.merge(statSnapshot(top));
        return all;
    };
    wbemtest::inForkedChild(prepareWalkRoot, [&] {
        const auto before = walked();
        const std::string rootsOwn = " belongs to root, not to a user: it is no user's home";
        const std::pair<const char *, std::string> refused[] = {
            {"/usr/lib", rootsOwn}, {"/var/lib/x", rootsOwn}, {"/root", rootsOwn}, {"/srv", rootsOwn},
            {"/boot", rootsOwn}, {"/etc/ssl", rootsOwn}, {"/home/rootdir", rootsOwn},
            {"/home/daemondir", " belongs to daemon, not to a user: it is no user's home"},
            {"/home/mnt", " is a mount point, not a user's home"},
        };
        std::vector<Row> rows;
        for (const auto &[path, why] : refused) {
            for (std::vector<std::string> args : {std::vector<std::string>{"delete", path},
                                                  std::vector<std::string>{"modify", path, "--mode", "777"},
                                                  std::vector<std::string>{"modify", path, "--new-path", "/home/moved"}})
                rows.push_back({Who::root, args, "refused: " + std::string(path) + why, 5, {{"/home/moved", "absent"}}});
        }
        const std::string swapped = "/home/shared/bob";
        const std::string otherUsers = ": The directory " + swapped + " belongs to another user than the request's uid";
        rows.insert(rows.end(), {
            {Who::root, {"delete", swapped},
             "refused: " + swapped + " lies in /home/shared, which others than root may write: its name may not be "
             "its owner's", 5, {}},
            {Who::root, {"modify", swapped, "--uid", "bob", "--mode", "777"}, "could not modify " + swapped + otherUsers,
             1, {}},
            {Who::root, {"modify", swapped, "--uid", "bob", "--new-path", "/home/moved"},
             "could not move " + swapped + otherUsers, 1, {{"/home/moved", "absent"}}},
        });
        runRows(rows);
        EXPECT_EQ(walked(), before) << "a refused request changed something";
        runRows({
            {Who::root, {"modify", "/home/ann", "--mode", "700"}, "set the mode of /home/ann to 0700 (was 0755)", 0,
             {{"/home/ann", "dir 0700 5001:65534"}}},
            {Who::root, {"modify", "/home/ann", "--new-path", "/home/ann2"}, "moved /home/ann to /home/ann2, mode 0700 kept",
             0, {{"/home/ann2", "dir 0700 5001:65534"}}},
            {Who::root, {"delete", "/home/ann2"}, "deleted /home/ann2 (1 file, 0 directories, 5 bytes)", 0,
             {{"/home/ann2", "absent"}}},
        });
    }, "no private mount namespace or scratch root here");
}

// check-policy: what each user may do, and what is wrong with the file.
TEST(CommandLine, CheckPolicySaysWhoMayDoWhatAndWarns) {
    inWorld([] {
        ASSERT_TRUE(writeFile("/tmp/t/policy", "# users\n"
                                   "nobody: vellmar.admin.usermgr.read\n"
                                   "root: vellmar.admin.*\n"
                                   "no-such-user: vellmar.admin.usermgr.read\n"
                                   "daemon: vellmar.admin.usermgr.mange\n"
                                   "this line has no colon\n"));
        Result r = run(Who::root, {"check-policy", "/tmp/t/policy"});
        EXPECT_EQ(r.status, 1) << r.out;
        for (const char *line : {
                 "nobody may read home directories\n",
                 "root may read and manage home directories\n",
                 "daemon may do nothing\n",
                 "warning: /tmp/t/policy:4: unknown user 'no-such-user'\n",
                 "warning: /tmp/t/policy:5: unknown authorization 'vellmar.admin.usermgr.mange'\n",
                 "warning: /tmp/t/policy:6: malformed line\n",
             })
            EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
        EXPECT_TRUE(r.out.starts_with("/tmp/t/policy: 3 warnings")) << r.out;

        ASSERT_TRUE(writeFile("/tmp/t/policy", "nobody: vellmar.admin.usermgr.read, vellmar.admin.usermgr.manage\n"));
        Result unscoped = run(Who::root, {"check-policy", "/tmp/t/policy"});
        EXPECT_EQ(unscoped.status, 1);
        EXPECT_EQ(unscoped.out, "/tmp/t/policy: 1 warning\nnobody may read and manage home directories\n"
                                "warning: /tmp/t/policy: nobody's vellmar.admin.usermgr.manage is not scoped, so it "
                                "reaches every directory: add \"under /home\" (or where the homes are) to its line\n");

        ASSERT_TRUE(writeFile("/tmp/t/policy", "nobody: vellmar.admin.usermgr.read\n"
                                               "nobody: vellmar.admin.usermgr.manage under /home /srv//home/\n"));
        Result clean = run(Who::root, {"check-policy", "/tmp/t/policy"});
        EXPECT_EQ(clean.status, 0);
        EXPECT_EQ(clean.out, "/tmp/t/policy: no warnings\n"
                             "nobody may read home directories and manage them under /home /srv/home\n");

        nlohmann::json j = nlohmann::json::parse(run(Who::root, {"--json", "check-policy", "/tmp/t/policy"}).out);
        EXPECT_EQ(j["schema"], 1);
        EXPECT_EQ(j["ok"], true);
        EXPECT_EQ(j["users"]["nobody"], nlohmann::json({{"read", true}, {"manage", true}, {"readUnder", nlohmann::json::array()},
                                                        {"manageUnder", {"/home", "/srv/home"}}}));

        Result missing = run(Who::root, {"check-policy", "/tmp/t/none"});
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.first(), "/tmp/t/none: cannot be read: No such file or directory");
        Result notFile = run(Who::root, {"check-policy", "/tmp/t"});
        EXPECT_EQ(notFile.first(), "/tmp/t: grants nothing: /tmp/t is not a regular file");
    });
}

// A policy that someone besides root could write grants nothing: check-policy
// says so and why, and a request under it is refused as the policy's.
TEST(CommandLine, PolicyOthersCouldWriteGrantsNothing) {
    inWorld([] {
        const std::string grants = "nobody: vellmar.admin.usermgr.read, vellmar.admin.usermgr.manage\n";
        ASSERT_EQ(::mkdir("/tmp/t/open", 0777), 0);
        ASSERT_EQ(::chmod("/tmp/t/open", 0777), 0);
        ASSERT_TRUE(writeFile("/tmp/t/open/policy", grants));
        ASSERT_TRUE(writeFile("/tmp/t/world", grants, 0666));
        ASSERT_TRUE(writeFile("/tmp/t/users", grants));
        ASSERT_EQ(::chown("/tmp/t/users", 1, 1), 0); // daemon's: neither root's nor the running user's
        ASSERT_EQ(::symlink("/tmp/t/open/policy", "/tmp/t/link"), 0);
        struct Case { const char *policy, *why; };
        const Case cases[] = {
            {"/tmp/t/world", "/tmp/t/world may be written by group or others"},
            {"/tmp/t/users", "/tmp/t/users belongs to neither root nor the running user"},
            {"/tmp/t/open/policy", "/tmp/t/open may be written by group or others"},
            {"/tmp/t/link", "/tmp/t/open may be written by group or others"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.policy);
            Result verdict = run(Who::root, {"check-policy", c.policy});
            EXPECT_EQ(verdict.status, 1);
            EXPECT_EQ(verdict.out, std::string(c.policy) + ": grants nothing: " + c.why + "\n");
            Result get = run(Who::ungranted, {"--policy-file", c.policy, "get", "/home/cwd"});
            EXPECT_EQ(get.status, 3);
            EXPECT_EQ(get.out, std::string("permission denied: nobody lacks vellmar.admin.usermgr.read in ") + c.policy +
                                   "\nthe policy file grants nothing: " + c.why + "\n");
        }
    });
}

// The lines of text longer than a terminal's 80 columns.
std::vector<std::string> overlongLines(const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        if (end - at > 80) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A grant scoped to /home/nob reaches what lies below it, as written and
// where links lead: the home, a move's target and a template outside are
// refused before anything is sent, and say which scope they missed.
TEST(CommandLine, ScopedGrantReachesOnlyItsDirectories) {
    inWorld([] {
        const std::string scoped = "/tmp/t/policy-scoped";
        ASSERT_TRUE(writeFile(scoped, "nobody: vellmar.admin.usermgr.read, vellmar.admin.usermgr.manage under /home/nob\n"));
        ASSERT_EQ(::symlink("/home/cwd", "/home/nob/out"), 0);
        ASSERT_EQ(::lchown("/home/nob/out", kNobody, kNogroup), 0);
        ASSERT_EQ(::mkdir("/home/nob/skel", 0755), 0);
        const std::string outside = " lies outside every scope of nobody's vellmar.admin.usermgr.";
        const std::string manageScope = "manage (under /home/nob)", readScope = "read (under /home/nob)";
        auto as = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"--policy-file", scoped});
            return args;
        };
        runRows({
            {Who::ungranted, as({"create", "/home/nob/a", "--uid", "nobody", "--mode", "700", "--skel", "/home/nob/skel"}),
             "created /home/nob/a: mode 0700, owner nobody:nogroup (0 files, 0 directories, 0 bytes copied)", 0,
             {{"/home/nob/a", kNobodyHome}}},
            {Who::ungranted, as({"get", "/home/nob/a"}), "/home/nob/a exists: mode 0700, owner nobody:nogroup", 0, {}},
            {Who::ungranted, as({"get", "/home/cwd"}), "permission denied: the home /home/cwd" + outside + readScope, 3,
             {}},
            {Who::ungranted, as({"get", "/home/nob"}), "permission denied: the home /home/nob" + outside + readScope, 3,
             {}},
            {Who::ungranted, as({"create", "/home/cwd/b", "--uid", "nobody"}),
             "permission denied: the home /home/cwd/b" + outside + manageScope, 3, {{"/home/cwd/b", "absent"}}},
            {Who::ungranted, as({"create", "/home/nob/out/b", "--uid", "nobody"}),
             "permission denied: the home /home/nob/out/b leads to /home/cwd/b, outside every scope of nobody's "
             "vellmar.admin.usermgr." + manageScope, 3, {{"/home/cwd/b", "absent"}}},
            {Who::ungranted, as({"create", "/home/nob/c", "--uid", "nobody", "--skel", kSkel}),
             std::string("permission denied: the template ") + kSkel + outside + manageScope, 3,
             {{"/home/nob/c", "absent"}}},
            {Who::ungranted, as({"modify", "/home/nob/a", "--new-path", "/home/cwd/a"}),
             "permission denied: the move's target /home/cwd/a" + outside + manageScope, 3,
             {{"/home/nob/a", kNobodyHome}, {"/home/cwd/a", "absent"}}},
            {Who::ungranted, as({"modify", "/home/nob/a", "--mode", "750", "--dry-run"}),
             "would set the mode of /home/nob/a to 0750 (now 0700)", 0, {}},
            {Who::ungranted, as({"delete", "/home/cwd", "--dry-run"}),
             "permission denied: the home /home/cwd" + outside + manageScope, 3, {{"/home/cwd", "dir 0755 0:0"}}},
            {Who::ungranted, as({"delete", "/home/nob/a"}), "deleted /home/nob/a (0 files, 0 directories, 0 bytes)", 0,
             {{"/home/nob/a", "absent"}}},
        });
    });
}

// The README's promises: --version, the exit statuses in --help, and old
// option spellings still accepted; help that fits a terminal, with the
// operations the provider refuses apart from the commands, and bad
// arguments in one line.
TEST(CommandLine, HelpVersionAndOldSpellings) {
    inWorld([] {
        Result version = run(Who::root, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_TRUE(version.out.starts_with("cimom ")) << version.out;
        Result help = run(Who::root, {"--help"});
        for (const char *text : {"0  done", "2  bad arguments", "3  permission denied", "4  no such home directory",
                                 "5  protected system directory", "--verbose"})
            EXPECT_NE(help.out.find(text), std::string::npos) << text << help.out;
        const std::size_t refused = help.out.find("\nOperations the provider refuses");
        ASSERT_NE(refused, std::string::npos) << help.out;
        for (const char *command : {"\n  get ", "\n  create ", "\n  modify ", "\n  delete ", "\n  check-policy "})
            EXPECT_LT(help.out.find(command), refused) << command;
        for (const char *command : {"\n  enum-instances ", "\n  set-property ", "\n  must-poll "})
            EXPECT_GT(help.out.find(command), refused) << command;
        EXPECT_EQ(help.out.find("(refused)"), std::string::npos) << help.out;
        EXPECT_EQ(overlongLines(help.out), std::vector<std::string>{});
        for (const char *command : {"get", "get-property", "create", "modify", "delete", "check-policy", "example",
                                    "exec-query", "set-property"}) {
            SCOPED_TRACE(command);
            Result sub = run(Who::root, {command, "--help"});
            EXPECT_EQ(sub.status, 0);
            EXPECT_EQ(overlongLines(sub.out), std::vector<std::string>{});
        }
        // serve is a word of its own, first or not at all.
        FILE *serve = ::popen(WBEM_CIMOM_PATH " serve --help", "r");
        ASSERT_NE(serve, nullptr);
        const std::string serveHelp = readAll(::fileno(serve));
        EXPECT_EQ(::pclose(serve), 0);
        EXPECT_NE(serveHelp.find("--http-port"), std::string::npos) << serveHelp;
        EXPECT_EQ(overlongLines(serveHelp), std::vector<std::string>{});
        Result create = run(Who::root, {"create", "--help"});
        EXPECT_NE(create.out.find("vellmar.admin.usermgr.manage"), std::string::npos) << create.out;
        EXPECT_NE(create.out.find("/etc/skel"), std::string::npos) << create.out;
        // The options speak of owners and templates, not of the class's properties.
        for (const char *property : {"userName", "initFilePath DIR", "autoMountHomeDir", "CSName (default"})
            EXPECT_EQ(create.out.find(property), std::string::npos) << property << create.out;
        for (const auto &[args, line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
                 {{"bogus"}, "cimom: unknown command 'bogus'; see 'cimom --help'\n"},
                 {{"create", "/home/x", "--uid", "no-such-user"},
                  "cimom: unknown user 'no-such-user' for --uid; see 'cimom create --help'\n"},
                 {{"get"}, "cimom: NAME is required; see 'cimom get --help'\n"},
             }) {
            Result bad = run(Who::root, args);
            EXPECT_EQ(bad.status, 2);
            EXPECT_EQ(bad.err, line);
            EXPECT_EQ(bad.out, "");
        }
        Result old = run(Who::root, {"--policy", kEmptyPolicy, "--trace", "/tmp/t/logs/trace", "enum-instances"});
        EXPECT_EQ(old.status, 1) << old.out << old.err;
        EXPECT_FALSE(readFile("/tmp/t/logs/trace").empty());
    });
}

} // namespace
