// reliability.h: what the reliability suite shares: a scratch root in a
// private mount namespace (so a faulty provider cannot reach the machine's
// files), tree snapshots that compare entries, contents, owners and modes,
// the request records the suite sends, and the provider's documented
// message texts against which every report is judged.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cimapi.h"
#include "testSupport.h"

namespace reliab {

// ---- scratch root ---------------------------------------------------------

inline bool mustSucceed(bool ok, const char *what) {
    if (!ok) std::fprintf(stderr, "scratch root: %s: %s\n", what, std::strerror(errno));
    return ok;
}

inline bool writeFile(const std::string &path, std::string_view data, mode_t mode = 0644) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::fchmod(fd, mode);
    return ::close(fd) == 0 && ok;
}

inline std::string readFile(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return "<unreadable>";
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

inline bool copyHostFile(const std::string &from, const std::string &to) {
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) return true; // the host lacks it: so does the scratch root
    return writeFile(to, readFile(from), st.st_mode & 07777);
}

inline bool bindReadOnly(const std::string &from, const std::string &to) {
    return mustSucceed(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind") &&
           mustSucceed(::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) == 0,
                       "remount read-only");
}

// The machine's programs and libraries, read-only, so the move program runs.
inline bool mirrorSystemDirs(const std::string &root) {
    for (const char *d : {"usr", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        std::string host = std::string("/") + d, inside = root + host;
        struct stat st;
        if (::lstat(host.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[256];
            ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
            if (n < 0) return false;
            target[n] = '\0';
            if (!mustSucceed(::symlink(target, inside.c_str()) == 0, "symlink")) return false;
        } else if (S_ISDIR(st.st_mode)) {
            if (::mkdir(inside.c_str(), 0755) != 0 || !bindReadOnly(host, inside)) return false;
        }
    }
    return true;
}

inline bool bindDevice(const std::string &root, const char *name) {
    std::string inside = root + "/dev/" + name;
    return writeFile(inside, "", 0666) &&
           mustSucceed(::mount((std::string("/dev/") + name).c_str(), inside.c_str(), nullptr, MS_BIND, nullptr) == 0,
                       "bind device");
}

// Moves the calling process into a private mount namespace whose root is a
// fresh tmpfs holding the machine's /usr read-only, its user and group
// tables, a few devices, /proc and an empty /tmp. `keep`, when given, is
// bound read-write at the same path so a caller's files stay reachable.
// Call it in a child process only; returns false when it could not. The
// root is mounted on `mountPoint`, an empty directory, or on a new one in
// /tmp when none is given.
inline bool enterScratchRoot(const std::string &keep = "", const std::string &mountPoint = "") {
    char tmpl[] = "/tmp/wbemroot.XXXXXX";
    if (!mustSucceed(::unshare(CLONE_NEWNS) == 0, "unshare") ||
        !mustSucceed(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private") ||
        !mustSucceed(!mountPoint.empty() || ::mkdtemp(tmpl) != nullptr, "mkdtemp"))
        return false;
    std::string root = mountPoint.empty() ? tmpl : mountPoint;
    if (!mustSucceed(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=512m,mode=0755") == 0, "tmpfs") ||
        !mirrorSystemDirs(root))
        return false;
    for (const char *d : {"/etc", "/dev", "/proc", "/home", "/var", "/opt", "/export"}) ::mkdir((root + d).c_str(), 0755);
    ::mkdir((root + "/tmp").c_str(), 01777);
    ::chmod((root + "/tmp").c_str(), 01777);
    for (const char *f : {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/ld.so.cache"})
        if (!copyHostFile(f, root + f)) return false;
    if (!bindDevice(root, "null") || !bindDevice(root, "zero") || !bindDevice(root, "urandom") ||
        !mustSucceed(::mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) == 0, "proc"))
        return false;
    if (!keep.empty()) {
        size_t pos = 1;
        while (pos != std::string::npos) { // make each component of the kept path
            pos = keep.find('/', pos + 1);
            ::mkdir((root + keep.substr(0, pos)).c_str(), 0755);
        }
        if (!mustSucceed(::mount(keep.c_str(), (root + keep).c_str(), nullptr, MS_BIND, nullptr) == 0, "bind kept"))
            return false;
    }
    return mustSucceed(::chroot(root.c_str()) == 0, "chroot") && mustSucceed(::chdir(keep.empty() ? "/" : keep.c_str()) == 0, "chdir");
}

// Runs `body` in a child inside a scratch root and returns its exit status
// (the body's result), or 128 + signal when it was killed. The host-side
// mount point left behind is empty and removed.
inline int runInScratchRoot(const std::function<int()> &body, const std::string &keep = "") {
    char mountPoint[] = "/tmp/wbemroot.XXXXXX";
    if (!mustSucceed(::mkdtemp(mountPoint) != nullptr, "mkdtemp")) return 99;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int rc = enterScratchRoot(keep, mountPoint) ? body() : 99;
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::rmdir(mountPoint);
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "scratch root child killed by signal %d\n", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

// ---- trees ------------------------------------------------------------------

// One object of a tree as it compares: type and mode bits, owner, group,
// and the contents of a file or the target of a link.
struct Node {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    std::string data;
    bool operator==(const Node &) const = default;
};
using Snapshot = std::map<std::string, Node>; // relative path -> node

// Walks without following links; a FIFO is never opened.
inline void snapshotInto(const std::string &base, const std::string &rel, Snapshot &out) {
    std::string path = rel.empty() ? base : base + "/" + rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    Node n{st.st_mode, st.st_uid, st.st_gid, ""};
    if (S_ISREG(st.st_mode)) n.data = readFile(path);
    if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t len = ::readlink(path.c_str(), buf, sizeof buf);
        if (len > 0) n.data.assign(buf, static_cast<size_t>(len));
    }
    out[rel.empty() ? "." : rel] = n;
    if (!S_ISDIR(st.st_mode)) return;
    DIR *d = ::opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    ::closedir(d);
    for (auto &name : names) snapshotInto(base, rel.empty() ? name : rel + "/" + name, out);
}

inline Snapshot snapshot(const std::string &base) {
    Snapshot s;
    snapshotInto(base, "", s);
    return s;
}

// What differs between two snapshots, for a failure message.
inline std::string diff(const Snapshot &before, const Snapshot &after) {
    std::string out;
    for (auto &[k, v] : before) {
        auto it = after.find(k);
        if (it == after.end()) out += " lost " + k + ";";
        else if (!(it->second == v)) out += " changed " + k + ";";
    }
    for (auto &[k, v] : after)
        if (!before.count(k)) out += " gained " + k + ";";
    return out;
}

inline bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline int openFdCount() {
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
        --n; // the directory stream itself
    }
    return n;
}

// A skeleton with the three init files, hidden files, nested directories,
// files longer than one copy chunk, an empty file and unusual mode bits.
inline void makeSkeleton(const std::string &dir, const std::string &tag = "skel") {
    ::mkdir(dir.c_str(), 0755);
    writeFile(dir + "/local.login", "login " + tag + "\n");
    writeFile(dir + "/local.profile", "profile " + tag + "\n", 0640);
    writeFile(dir + "/local.cshrc", "cshrc " + tag + "\n", 0600);
    writeFile(dir + "/.bashrc", "bashrc " + tag + "\n");
    writeFile(dir + "/empty", "", 0444);
    ::mkdir((dir + "/sub").c_str(), 0700);
    ::chmod((dir + "/sub").c_str(), 0700);
    std::string big;
    for (int i = 0; big.size() < 20000; ++i) big += tag + ":" + std::to_string(i) + "\n";
    writeFile(dir + "/sub/big", big, 0600);
    ::mkdir((dir + "/sub/deeper").c_str(), 0755);
    writeFile(dir + "/sub/deeper/x", "x " + tag, 0751);
}

// The tree a created home directory must hold: the skeleton with the init
// files renamed, every object owned by uid and gid, the top with `mode`.
inline Snapshot expectedHome(const Snapshot &skel, uid_t uid, gid_t gid, mode_t mode) {
    static const std::map<std::string, std::string> renames = {
        {"local.login", ".login"}, {"local.profile", ".profile"}, {"local.cshrc", ".cshrc"}};
    Snapshot out;
    for (auto [k, v] : skel) {
        auto it = renames.find(k);
        v.uid = uid;
        v.gid = gid;
        if (k == ".") v.mode = S_IFDIR | mode;
        out[it == renames.end() ? k : it->second] = v;
    }
    return out;
}

inline gid_t nogroupId() {
    struct group *g = ::getgrnam("nogroup");
    return g ? g->gr_gid : 65534;
}

// ---- requests -----------------------------------------------------------------

using Props = std::vector<std::pair<const char *, const char *>>;

// A create or modify request's properties for the home directory at `path`.
inline Props homeProps(const char *path, const char *skel, const char *owner = "7", const char *group = "1",
                       const char *world = "0") {
    return {{"CSName", "host"},          {"userName", "nobody"},    {"uid", "65534"},
            {"primaryGroup", "nogroup"}, {"Name", path},            {"initFilePath", skel},
            {"initFiles", "1"},          {"autoMountHomeDir", "0"}, {"homeDirForceModify", "0"},
            {"homeDirAllowModifyServer", "0"}, {"ownerPerms", owner}, {"groupPerms", group},
            {"worldPerms", world}};
}

struct Records {
    CCIMObjectPath *path = nullptr;
    CCIMInstance *inst = nullptr;
    Records() = default;
    Records(CCIMObjectPath *p, CCIMInstance *i) : path(p), inst(i) {}
    Records(const Records &) = delete;
    Records &operator=(const Records &) = delete;
    ~Records() {
        if (path) cim_freeObjectPath(path);
        if (inst) cim_freeInstance(inst);
    }
};

// ---- documented messages ----------------------------------------------------------

struct ExceptionText {
    int code;
    const char *text; // null: the class name itself
    const char *function;
};

inline constexpr const char *kMissingPropertyMessages[] = {
    "CSNameProp is NULL", "userNameProp is NULL", "uidProp is NULL", "primaryGroupProp is NULL", "NameProp is NULL",
    "autoMountHomeDir is NULL", "homeDirForceModify is NULL", "homeDirAllowModifyServer is NULL"};

inline constexpr ExceptionText kExceptions[] = {
    {1, "Invalid Parameter passed in", "cp_enumInstances"},
    {2, "Class Not Found", "cp_enumInstances"},
    {1, "CCIMObjectPath = NULL", "cp_enumInstanceNames"},
    {2, "Class Not Found", "cp_enumInstanceNames"},
    {1, "Invalid Parameter passed in", "cp_getInstance"},
    {2, "Class Not Found", "cp_getInstance"},
    {1, "CCIMObjectPath or Property Name = NULL", "cp_getProperty"},
    {2, nullptr, "cp_getProperty"},
    {1, "CCIMInstance ", "cp_createInstance"},
    {2, "Class Not Found", "cp_createInstance"},
    {1, "CCIMObjectPath or Instance = NULL", "cp_setInstance"},
    {2, "Class Not Found", "cp_setInstance"},
    {1, "CCIMObjectPath or Property = NULL", "cp_setProperty"},
    {2, "Class Not Found", "cp_setProperty"},
    {1, "CCIMObjectPath = NULL", "cp_deleteInstance"},
    {2, "Class Not Found", "cp_deleteInstance"},
    {2, "CCIMObjectPath = NULL", "cp_enumInvokeMethod"},
    {2, nullptr, "cp_invokeMethod"},
    {1, "CCIMObjectPath = NULL", "cp_execQuery"},
    {2, nullptr, "cp_execQuery"},
    {1, "CCIMObjectPath = NULL", "cp_authorizeFilter"},
    {2, nullptr, "cp_authorizeFilter"},
    {1, "CCIMObjectPath = NULL", "cp_activateFilter"},
    {2, "Class Not Found", "cp_activateFilter"},
    {1, "CCIMObjectPath = NULL", "cp_deactivateFilter"},
    {2, nullptr, "cp_deactivateFilter"},
    {1, "CCIMObjectPath = NULL", "cp_mustPoll"},
    {2, nullptr, "cp_mustPoll"},
    {1, "Object Path is NULL", "cp_getInstance"},
    {1, "pathName is NULL", "cp_getInstance"},
    {1, "Object Path is NULL", "cp_getProperty"},
    {1, "pPropName is NULL", "cp_getProperty"},
    {1, "CCIMInstance is NULL", "cp_getProperty"},
    {1, "Object Path is NULL", "cp_setInstance"},
    {1, "CCIMInstance is NULL", "cp_setInstance"},
    {1, "KeyProps is NULL", "cp_setInstance"},
    {1, "pathName is NULL", "cp_setInstance"},
    {1, "Object Path is NULL", "cp_deleteInstance"},
    {1, "KeyProps is NULL", "cp_deleteInstance"},
    {1, "pathName is NULL", "cp_deleteInstance"},
    {5, "cp_enumInstanceNames not Supported for Vellmar_UserHomeDirectory", "cp_enumInstanceNames_Vellmar_UserHomeDirectory"},
    {5, "cp_enumInstances not Supported for Vellmar_UserHomeDirectory", "cp_enumInstances_Vellmar_UserHomeDirectory"},
    {5, "cp_setProperty not Supported for Vellmar_UserHomeDirectory", "cp_setProperty_Vellmar_UserHomeDirectory"},
    {5, "cp_invokeMethod not Supported for Vellmar_UserHomeDirectory", "cp_invokeMethod_Vellmar_UserHomeDirectory"},
    {5, "Events not currently supported for this provider", "cp_authorizeFilter"},
    {5, "Events not currently supported for this provider", "cp_activateFilter"},
    {5, "Events not currently supported for this provider", "cp_deactivateFilter"},
    {5, "Events not currently supported for this provider", "cp_mustPoll"},
    {0, "Failed to make directory", "mkDirWithPerms"},
    {0, "Destination directory is not set", "copyDirObj"},
    {3, "Out of memory", "copyDirObj"},
    {3, "Out of memory", "chownDirBranch"},
    {1, "pathName is NULL", "performCreateHomeDir"},
    {1, "Directory path already exists", "performCreateHomeDir"},
    {3, "Out of memory", "performCreateHomeDir"},
    {0, "Failed to rename .login", "performCreateHomeDir"},
    {0, "Failed to rename .profile", "performCreateHomeDir"},
    {0, "Failed to rename .cshrc", "performCreateHomeDir"},
    {0, "Failed to set permissions on new directory", "performCreateHomeDir"},
    {10, "Attempting to delete an important directory", "deleteHomeDir"},
    {0, "Failed to set permissions on directory", "ModifyHomeDir"},
    {1, "Destination path already exists (path written to log file)", "ModifyHomeDir"},
    {3, "Out of memory", "ModifyHomeDir"},
    {1, "Invalid destination path", "ModifyHomeDir"},
    {0, "1 - Execution of mv failed", "ModifyHomeDir"},
    {0, "2 - Execution of mv failed", "ModifyHomeDir"},
    {0, "3 - Execution of mv failed", "ModifyHomeDir"},
    {1, "Attempting to delete an important directory", "deleteHomeDir"},
    {0, "Error removing file (file name logged in log file)", "emptyDir"},
    {0, "Error removing directory (file name logged in log file)", "emptyDir"},
};

struct LineText {
    const char *function;
    const char *format;
};

inline constexpr LineText kDebugLines[] = {
    {"cp_enumInstances", "ObjectPath is NULL\n"},
    {"cp_enumInstances", "No Class Found for %s\n"},
    {"cp_enumInstanceNames", "ObjectPath is NULL\n"},
    {"cp_enumInstanceNames", "No Such Class %s\n"},
    {"cp_getInstance", "ObjectPath is NULL\n"},
    {"cp_getInstance", "No Such Class %s\n"},
    {"cp_getInstance", "pathName is NULL\n"},
    {"cp_getProperty", "Invalid Parameter passed in\n"},
    {"cp_getProperty", "No Such Class %s\n"},
    {"cp_getProperty", "ObjectPath is NULL\n"},
    {"cp_getProperty", "instance is NULL\n"},
    {"cp_getProperty", "pPropName is NULL\n"},
    {"cp_createInstance", "CCIMInstance is NULL\n"},
    {"cp_createInstance", "No Class Found for %s\n"},
    {"cp_createInstance", "instance is NULL\n"},
    {"cp_setInstance", "Invalid Parameter\n"},
    {"cp_setInstance", "Class Not found %s\n"},
    {"cp_setInstance", "ObjectPath is NULL\n"},
    {"cp_setInstance", "instance is NULL\n"},
    {"cp_setInstance", "KeyProps is NULL\n"},
    {"cp_setInstance", "pathName is NULL\n"},
    {"cp_setProperty", "ObjectPath or Property is NULL\n"},
    {"cp_setProperty", "No Such Class %s \n"},
    {"cp_deleteInstance", "Invalid Paramter: ObjectPath is NULL\n"},
    {"cp_deleteInstance", "No Such Class %s\n"},
    {"cp_deleteInstance", "ObjectPath is NULL\n"},
    {"cp_deleteInstance", "KeyProps is NULL\n"},
    {"cp_deleteInstance", "pathName is NULL\n"},
    {"cp_enumInvokeMethod", "ObjectPath is NULL for cp_invokeMethod\n"},
    {"cp_invokeMethod", "No Such Class %s\n"},
    {"cp_execQuery", "ObjectPath is NULL for cp_execQuery\n"},
    {"cp_execQuery", "No Such Class %s\n"},
    {"cp_authorizeFilter", "ObjectPath is NULL for cp_authorizeFilter\n"},
    {"cp_authorizeFilter", "No Such Class %s\n"},
    {"cp_activateFilter", "FindEntry returned -1\n"},
    {"cp_deactivateFilter", "ObjectPath is NULL for cp_deactivateFilter\n"},
    {"cp_deactivateFilter", "No Such Class %s\n"},
    {"cp_mustPoll", "ObjectPath is NULL for cp_mustPoll\n"},
    {"cp_mustPoll", "No Such Class %s\n"},
    {"cp_enumInstanceNames_Vellmar_UserHomeDirectory", "Not Supported\n"},
    {"cp_enumInstances_Vellmar_UserHomeDirectory", "Not Supported\n"},
    {"cp_setProperty_Vellmar_UserHomeDirectory", "Not Supported\n"},
    {"cp_invokeMethod_Vellmar_UserHomeDirectory", "Not Supported\n"},
    {"mkDirWithPerms", "Failed to make directory\n"},
    {"copyDirObj", "Destination directory is not set\n"},
    {"copyDirObj", "Out of memory\n"},
    {"chownDirBranch", "Out of memory\n"},
    {"performCreateHomeDir", "pathName is NULL\n"},
    {"performCreateHomeDir", "Directory path already exists\n"},
    {"performCreateHomeDir", "Out of memory\n"},
    {"performCreateHomeDir", "Failed to rename .login\n"},
    {"performCreateHomeDir", "Failed to rename .profile\n"},
    {"performCreateHomeDir", "Failed to rename .cshrc\n"},
    {"performCreateHomeDir", "Failed to set permissions on new directory\n"},
    {"ModifyHomeDir", "Attempting to delete an important directory\n"},
    {"ModifyHomeDir", "Failed to set permissions on directory\n"},
    {"ModifyHomeDir", "Destination path already exists (path written to log file)\n"},
    {"ModifyHomeDir", "Out of memory\n"},
    {"ModifyHomeDir", "Invalid destination path\n"},
    {"ModifyHomeDir", "1 - Execution of mv failed\n"},
    {"ModifyHomeDir", "2 - Execution of mv failed (2)\n"},
    {"ModifyHomeDir", "3 - Execution of mv failed (2)\n"},
    {"deleteHomeDir", "Attempting to delete an important directory\n"},
    {"emptyDir", "Error removing file (file name logged in log file)\n"},
    {"emptyDir", "Error removing directory (file name logged in log file)\n"},
    {"Init_User", "Unable to set locale to local env. Defaulting to en_US"},
};

inline constexpr LineText kErrorLines[] = {{"cp_execQuery", "'cp_enumInstances' failed."}};

inline constexpr const char *kLogDetails[] = {
    "Invalid Parameter for cp_enumInstances",
    "No Class found %s",
    "Object Class is NULL for cp_enumInstanceNames",
    "No Such Class %s for cp_enumInstanceNames",
    "ObjectPath is NULL for cp_getInstance",
    "No Such Class %s for cp_getInstance",
    "Object Class or Property name is NULL",
    "No Such Class %s for cp_getPropperty",
    "Invalid Parameter passed in for cp_createInstance",
    "No Such Class %s",
    "Invalid Parameter Object Class or Instance is NULL",
    "No Such Class %s for cp_setInstance",
    "Object or Property name Class is NULL",
    "No Such Class %s found for cp_setProperty",
    "Invalid Parameter: Object Class is NULL",
    "No Such Class %s for cp_deleteInstance",
    "Object Class is NULL for cp_invokeMethod",
    "No Such Class %s for cp_invokeMethod",
    "Invalid Parameter: ObjectPath is NULL for cp_execQuery",
    "No Such Class %s for execQuery",
    "Invalid Parameter: ObjectPath is NULL for cp_authorizeFilter",
    "No Such Class %s for cp_authorizeFilter",
    "No Class found for cp_activateFilter",
    "Invalid Parameter: ObjectPath is NULL for cp_deactivateFilter",
    "No Such Class %s for cp_deactivateFilter",
    "Invalid Parameter: ObjectPath is NULL for cp_mustPoll",
    "No Such Class %s for cp_mustPoll",
    "Directory permissions could not be set for %s.",
    "Directory could not be created: %s.",
    "Error reading %s",
    "An error occurred opening %s. Skipping file.",
    "Could not discern permissions for %s. Using default permissions of 755.",
    "An error occurred writing to %s. Skipping file.",
    "Group ID not found: %s",
    "Can't chown: %s - Invalid file or directory?",
    "Can't chown the directory: %s",
    "Destination path %s already exists",
    "Permissions could not be set for directory: %s.",
    "Error removing file: %s",
    "Error removing directory: %s",
    "Permissions error removing directory: %s",
};

// Log entries after which a request may still succeed: the failure was
// logged and passed over.
inline constexpr const char *kPassOverDetails[] = {
    "Directory permissions could not be set for %s.",
    "An error occurred opening %s. Skipping file.",
    "Could not discern permissions for %s. Using default permissions of 755.",
    "An error occurred writing to %s. Skipping file.",
    "Group ID not found: %s",
    "Permissions error removing directory: %s",
};

// Whether `text` is `format` with its one "%s" (if any) replaced by some text.
inline bool matchesFormat(std::string_view format, std::string_view text) {
    size_t at = format.find("%s");
    if (at == std::string_view::npos) return format == text;
    std::string_view head = format.substr(0, at), tail = format.substr(at + 2);
    return text.size() >= head.size() + tail.size() && text.substr(0, head.size()) == head &&
           text.substr(text.size() - tail.size()) == tail;
}

template <typename Table>
bool lineDocumented(const Table &table, const std::string &fn, const std::string &msg) {
    for (auto &row : table)
        if (fn == row.function && matchesFormat(row.format, msg)) return true;
    return false;
}

template <typename Table>
bool detailIn(const Table &table, const std::string &detail) {
    for (const char *f : table)
        if (matchesFormat(f, detail)) return true;
    return false;
}

inline bool exceptionDocumented(const wbemtest::LastError &e) {
    for (auto &row : kExceptions)
        if (e.code == row.code && e.function == row.function && (!row.text || e.text == row.text)) return true;
    for (const char *m : kMissingPropertyMessages)
        if (e.code == 1 && e.function == "cp_getProperty" && e.text == m) return true;
    return false;
}

inline bool isMissingPropertyLine(const std::string &fn, const std::string &msg) {
    if (fn != "cp_createInstance" && fn != "cp_setInstance") return false;
    for (const char *m : kMissingPropertyMessages)
        if (msg == std::string(m) + "\n") return true;
    return false;
}

// The first captured entry that no failure table documents, described; an
// empty text when every entry is documented.
inline std::string undocumentedEntry(const std::vector<wbemtest::Entry> &entries) {
    for (auto &e : entries) {
        bool ok = false;
        switch (e.kind) {
        case CIM_CAPTURE_DEBUG:
            ok = lineDocumented(kDebugLines, e.function, e.message) || isMissingPropertyLine(e.function, e.message);
            break;
        case CIM_CAPTURE_ERROR: ok = lineDocumented(kErrorLines, e.function, e.message); break;
        case CIM_CAPTURE_LOG:
            ok = e.function.empty() ? detailIn(kLogDetails, e.message)
                                    : e.function == "libWBEMuser.so: Error initializing locale for libWBEMuser" &&
                                          e.message == "defaulting locale to en_US";
            break;
        }
        if (!ok) return "undocumented entry kind " + std::to_string(e.kind) + " [" + e.function + "] \"" + e.message + "\"";
    }
    return "";
}

inline std::string describe(const wbemtest::LastError &e) {
    return e.code < 0 ? "no exception"
                      : "exception (" + std::to_string(e.code) + ", \"" + e.text + "\", \"" + e.function + "\")";
}

} // namespace reliab
