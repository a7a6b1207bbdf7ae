// The create, modify and delete requests end to end through the built
// provider, on real directories and the real move program: what a request
// makes on disk, how its properties are read, every failure it reports, what
// it leaves allocated, and the failures root never meets, injected at the C
// library call. Requests on protected paths run in a scratch root.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "faultInject.h"
#include "forkedChild.h"
#include "scratchRoot.h"
#include "testSupport.h"
#include "tree.h"

namespace {

using namespace wbemtest;

// $H is the case's home directory, $S the directory the case works in.
std::string expandCase(const std::string &text, const std::string &base) {
    // With base /x/3, "$S/a/b" becomes /x/3/a/b and "$H" becomes /x/3/home. Text without either
    // mark is meant to pass as it stands, so plain values and paths can share the same tables.
    return expand(text, {{"$H", base + "/home"}, {"$S", base}});
}

// Marks an edit that leaves the property out; a null value sends it
// without a value.
constexpr const char kDrop[] = "(left out)";
// One change to a complete request. The value has three states: the kDrop constant removes the
// property, null keeps it but sends no value, and other text is expanded and sent.
struct Edit {
    const char *name;
    const char *value;
};

// A request's instance properties, in the order they are sent.
class Props {
public:
    Props(std::initializer_list<std::pair<std::string, std::optional<std::string>>> items) : items_(items) {}

    // Replacing keeps the item's place in the sending order, and a name not yet present goes to
    // the end. An empty optional stays in the list, which is how a property without a value
    // differs from one left out.
    Props &set(const std::string &name, std::optional<std::string> value) {
        for (auto &item : items_) {
            if (item.first == name) {
                item.second = std::move(value);
                return *this;
            }
        }
        items_.emplace_back(name, std::move(value));
        return *this;
    }
    Props &apply(const std::vector<Edit> &edits, const std::string &base) {
        for (const Edit &e : edits) {
            // kDrop is recognised by its address, not its characters, so an edit must use the
            // constant itself. Null cannot match it and falls through to set(), and dropping a
            // name that is not in the list changes nothing.
            if (e.value == kDrop) std::erase_if(items_, [&](const auto &item) { return item.first == e.name; });
            else set(e.name, e.value ? std::optional(expandCase(e.value, base)) : std::nullopt);
        }
        return *this;
    }
    // Builds a fresh instance at each call, so one Props can serve several requests. The caller
    // has to see that it is released, or the count of live records in TearDown will not balance.
    CCIMInstance *instance() const {
        CCIMInstance *inst = cim_createInstance("Vellmar_UserHomeDirectory");
        for (const auto &[name, value] : items_) {
            CCIMProperty *p = cim_createProperty(name.c_str(), CIM_TYPE_STRING, value ? value->c_str() : nullptr,
                                                 nullptr, 0);
            // A property the instance did not accept belongs to nobody else, so it is freed here.
            if (!cim_addProperty(inst, p)) cim_freeProperty(p);
        }
        return inst;
    }

private:
    // An absent item means the property is not sent, and an item holding nullopt means it is sent
    // without a value.
    std::vector<std::pair<std::string, std::optional<std::string>>> items_;
};

// A complete create request: nobody's home from the skeleton, mode 0710 (a
// mode no default gives).
Props homeProps(const std::string &name, const std::string &skeleton) {
    // initFiles has to be "1" here, since with other values the request ignores initFilePath and
    // copies the default skeleton. newPathName is not among these, so modify tests add it
    // themselves.
    return {{"CSName", "localhost"},  {"userName", "nobody"},        {"uid", "65534"},
            {"primaryGroup", "nogroup"}, {"Name", name},             {"initFilePath", skeleton},
            {"autoMountHomeDir", "0"}, {"homeDirForceModify", "0"},   {"homeDirAllowModifyServer", "0"},
            {"worldPerms", "0"},      {"groupPerms", "1"},            {"ownerPerms", "7"},
            {"initFiles", "1"}};
}

// The object path's keys as a request may carry them.
enum class Keys { name, none, noName, nameWithoutValue };
CCIMObjectPath *pathWith(Keys keys, const std::string &name) {
    switch (keys) {
    case Keys::name: return makePath({{"CSName", "localhost"}, {"Name", name.c_str()}});
    case Keys::none: return makePath({});
    case Keys::noName: return makePath({{"CSName", "localhost"}});
    case Keys::nameWithoutValue: return makePath({{"Name", nullptr}});
    }
    // The switch handles all four enumerators, so control gets here only with a value outside the
    // enum.
    return nullptr;
}

// Runs `body` in a forked child in a private mount namespace, after `enter`
// has made the mounts it needs (false: this machine cannot). The child's
// assertions print their failures and fail the test through its status.
void inPrivateMounts(const std::function<bool()> &enter, const std::function<void()> &body) {
    // The fork keeps the namespace change out of the test process: a process cannot simply step
    // back out of it, and later tests need the machine's ordinary view.
    wbemtest::inForkedChild(
        [&] {
            // The order matters: the namespace must be private before enter() mounts anything, and
            // the && keeps enter() from running when that failed, so no mount is made in the
            // shared namespace.
            return privateMountNamespace() && enter();
        },
        body, "no private mount namespace here");
}

// Gives each test a skeleton, a scratch directory and a baseline of allocated records. The request
// helpers wrap one provider call and reduce its answer to a bool; tests then read the log, the
// last error and the disk to learn what happened.
class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        // The modes the tests expect were worked out for a known mask, so the one inherited from
        // the shell must not show through.
        mask_ = ::umask(022);
        makeDir(skeleton);
        makeFile(skeleton + "/local.login", "login\n");
        makeFile(skeleton + "/local.profile", "profile\n");
        makeFile(skeleton + "/local.cshrc", "cshrc\n");
        makeDir(skeleton + "/sub", 0700);
        makeFile(skeleton + "/sub/deep", "deep\n");
        // No policy file: users other than root hold no authorization.
        cim_setPolicyFile((scratch / "no-policy").c_str());
        (void)takeLastError(p.cp_getLastError);
        // Taken last, after the setup's own calls, so the comparison in TearDown covers the test
        // body alone.
        live_ = cim_liveRecords();
    }
    void TearDown() override {
        // A fault still armed after a failed assertion would otherwise strike the cleanup or the
        // next test.
        fault::disarm();
        ::umask(mask_);
        EXPECT_EQ(cim_liveRecords(), live_) << "records left allocated";
    }

    // A directory of its own for case `i`, holding an existing home $H.
    std::string caseBase(size_t i) {
        // The index becomes the directory's name, so it must not be used twice within one test.
        // The home from makeHome holds a file "keep" and has mode 0755, which differs from the
        // 0710 that homeProps asks for; a request that touched it therefore shows.
        std::string base = scratch / std::to_string(i);
        makeDir(base);
        makeHome(base + "/home");
        return base;
    }

    // Leaves an exception in the thread's slot, to show whether a request
    // replaces it.
    void earlierException() { EXPECT_EQ(p.cp_getInstance(nullptr), nullptr); }

    // Tells whether an instance came back, not whether a home was made. Both outcomes of a
    // creation give false, so callers must also look at the last error and the disk.
    bool create(const Props &props) {
        Records r(makePath({}), props.instance());
        return p.cp_createInstance(r.path, r.instance) != nullptr;
    }
    // Unlike create(), true here does mean that the request succeeded.
    bool modify(CCIMObjectPath *path, const Props &props) {
        Records r(path, props.instance());
        return p.cp_setInstance(r.path, r.instance) != 0;
    }
    bool remove(CCIMObjectPath *path) {
        Records r(path, nullptr);
        return p.cp_deleteInstance(r.path) != 0;
    }

    Provider p;
    ScratchDir scratch;
    AsPrincipal principal;
    // Initialised from scratch, so it has to be declared after it.
    std::string skeleton = scratch / "skel";

private:
    mode_t mask_ = 0;
    long live_ = 0;
};

// ---- create ---------------------------------------------------------------------

struct CreateCase {
    const char *what;
    std::vector<Edit> edits;
    // The mode expected on the home after the edits are applied to homeProps.
    mode_t mode;
};
// The three digits are owner, group and world. Owner 6 and group 4 with the world digit 0 kept
// from homeProps give 0640. One missing digit discards the other two: owner 6 and world 0 are
// still sent when the group is left out, yet the home gets 0750.
const CreateCase kCreateCases[] = {
    {"digits 7 1 0, group by name", {}, 0710},
    {"digits 6 4 4, group by number", {{"ownerPerms", "6"}, {"groupPerms", "4"}, {"worldPerms", "4"}, {"primaryGroup", "65534"}}, 0644},
    {"leading white space before uid and digits", {{"uid", " 65534"}, {"ownerPerms", "\t6"}, {"groupPerms", " 4"}}, 0640},
    {"a digit left out gives 0750", {{"groupPerms", kDrop}, {"ownerPerms", "6"}}, 0750},
    {"a digit without value gives 0750", {{"worldPerms", nullptr}}, 0750},
};

TEST_F(Requests, CreateBuildsTheHomeFromTheSkeleton) {
    for (size_t i = 0; i < std::size(kCreateCases); ++i) {
        const CreateCase &c = kCreateCases[i];
        SCOPED_TRACE(c.what);
        // The parent "new" does not exist yet, so the request has to make it on the way to the
        // home.
        const std::string base = scratch / std::to_string(i), home = base + "/new/joe";
        makeDir(base);
        cim_captureStart();
        // Null is the answer of a working creation too, so the proof of success is the empty log
        // and the empty last error below.
        EXPECT_FALSE(create(homeProps(home, skeleton).apply(c.edits, base)));
        EXPECT_EQ(captured(), std::vector<Entry>{});
        EXPECT_EQ(takeLastError(p.cp_getLastError), LastError{});
        EXPECT_EQ(modeOf(home), c.mode);
        EXPECT_EQ(modeOf(base + "/new"), 0755u); // its owner may search it
        // The skeleton's local.login arrives as .login, and likewise for the other two; the old
        // name must not remain beside the new one.
        EXPECT_EQ(readFile(home + "/.login"), "login\n");
        EXPECT_EQ(readFile(home + "/.profile"), "profile\n");
        EXPECT_EQ(readFile(home + "/.cshrc"), "cshrc\n");
        EXPECT_FALSE(exists(home + "/local.login"));
        // The mode asked for applies to the home itself, while a directory below it keeps the one
        // it has in the skeleton.
        EXPECT_EQ(modeOf(home + "/sub"), 0700u);
        EXPECT_EQ(readFile(home + "/sub/deep"), "deep\n");
        // Ownership must reach the whole copied tree, including a file two levels down. The group
        // is the same whether primaryGroup was sent as "nogroup" or as 65534.
        for (const char *inside : {"", "/.login", "/sub", "/sub/deep"})
            EXPECT_EQ(ownerOf(home + inside), (std::pair<uid_t, gid_t>{65534, nogroupId()})) << inside;
        // The parent made on the way is not handed to the user.
        EXPECT_EQ(ownerOf(base + "/new").first, 0u);
    }
}

// The default skeleton is stood in for by a directory mounted over it in a
// private mount namespace, so the machine's own is never touched.
struct SkeletonCase {
    const char *what;
    std::vector<Edit> edits;
    // True when the files must come from the default skeleton instead of the one initFilePath
    // names.
    bool fromDefault;
};
// The request's own skeleton needs both parts: initFiles exactly "1" and an initFilePath that is
// not blank. "true" does not count as 1, and with initFiles at 1 a path of " \t" still falls back
// to the default.
const SkeletonCase kSkeletonCases[] = {
    {"initFiles 1 and initFilePath", {}, false},
    {"initFiles 0", {{"initFiles", "0"}}, true},
    {"initFiles true", {{"initFiles", "true"}}, true},
    {"initFiles left out", {{"initFiles", kDrop}}, true},
    {"initFiles without value", {{"initFiles", nullptr}}, true},
    {"initFilePath left out", {{"initFilePath", kDrop}}, true},
    {"initFilePath without value", {{"initFilePath", nullptr}}, true},
    {"initFilePath blank", {{"initFilePath", " \t"}}, true},
};

TEST_F(Requests, DefaultSkeletonUnlessInitFilesIsOne) {
    const std::string standIn = scratch / "default-skel";
    makeDir(standIn);
    makeFile(standIn + "/from-default");
    // A bind mount needs an existing target, so a machine without /etc/skel cannot enter and the
    // body does not run.
    inPrivateMounts([&] { return ::mount(standIn.c_str(), "/etc/skel", nullptr, MS_BIND, nullptr) == 0; },
                    [&] {
                        for (size_t i = 0; i < std::size(kSkeletonCases); ++i) {
                            const SkeletonCase &c = kSkeletonCases[i];
                            SCOPED_TRACE(c.what);
                            // The mounts are private to the child but the scratch files are not,
                            // so each case needs a home path of its own.
                            const std::string home = scratch / ("home" + std::to_string(i));
                            EXPECT_FALSE(create(homeProps(home, skeleton).apply(c.edits, scratch.path())));
                            EXPECT_EQ(takeLastError(p.cp_getLastError), LastError{});
                            EXPECT_EQ(exists(home + "/from-default"), c.fromDefault);
                            EXPECT_EQ(exists(home + "/.login"), !c.fromDefault);
                            EXPECT_EQ(modeOf(home), 0710u);
                        }
                    });
    // Back in the parent, this shows that the mount did not spread out of the child's namespace.
    EXPECT_FALSE(exists("/etc/skel/from-default"));
}

// ---- every failure a request reports itself ------------------------------------------

enum class Op { create, modify, remove };

// The message is expected twice: in the debug log under the request's own function, with a newline
// added, and in the exception without it. The exception may name another function, as property
// failures do with cp_getProperty.
struct FailureCase {
    std::string what;
    Op op;
    Keys keys;
    std::vector<Edit> edits;
    const char *function; // the request's debug function text
    std::string message;
    const char *exceptionFunction;
};

const char *requestFunction(Op op) {
    return op == Op::create ? "cp_createInstance" : op == Op::modify ? "cp_setInstance" : "cp_deleteInstance";
}

// Builds 66 cases: for create and modify 8 mandatory properties in two forms, 12 invalid values
// and 2 on precedence, which is 30 each, then 3 key failures each for modify and delete.
std::vector<FailureCase> failureCases() {
    constexpr std::pair<const char *, const char *> kMandatory[] = {
        {"CSName", "CSNameProp is NULL"},
        {"userName", "userNameProp is NULL"},
        {"uid", "uidProp is NULL"},
        {"primaryGroup", "primaryGroupProp is NULL"},
        {"Name", "NameProp is NULL"},
        {"autoMountHomeDir", "autoMountHomeDir is NULL"},
        {"homeDirForceModify", "homeDirForceModify is NULL"},
        {"homeDirAllowModifyServer", "homeDirAllowModifyServer is NULL"},
    };
    // atol would make "joe" root, "32" the set-user-id bit, "-1" every bit.
    constexpr Edit kInvalid[] = {
        {"uid", "joe"},        {"uid", "-1"},       {"uid", "4294967295"}, {"uid", "65534 "},
        {"uid", ""},           {"uid", "+5"},       {"worldPerms", "8"},   {"groupPerms", "-1"},
        {"ownerPerms", "32"},  {"ownerPerms", ""},  {"worldPerms", "7x"},  {"groupPerms", "0x7"},
    };
    std::vector<FailureCase> cases;
    for (Op op : {Op::create, Op::modify}) {
        const char *fn = requestFunction(op);
        // A property left out and one sent without a value must give the same message.
        for (auto [name, message] : kMandatory) {
            cases.push_back({std::string(name) + " left out", op, Keys::name, {{name, kDrop}}, fn, message, "cp_getProperty"});
            cases.push_back({std::string(name) + " without value", op, Keys::name, {{name, nullptr}}, fn, message,
                             "cp_getProperty"});
        }
        // Some values are refused for less obvious reasons. 4294967295 equals (uid_t)-1, which
        // chown takes as "leave the owner alone". Owner digit 32 shifted by six bits is 2048, or
        // 04000, and world digit 8 is 010, which would spill into the group's bits. Blanks are
        // allowed before a number but not after it, so "65534 " fails.
        for (const Edit &e : kInvalid) {
            cases.push_back({std::string(e.name) + " \"" + e.value + "\"", op, Keys::name, {e}, fn,
                             std::string(e.name) + " is invalid", "cp_getProperty"});
        }
        // CSName is read before uid and Name, so its message is reported although all three are
        // wrong.
        cases.push_back({"the first failure in reading order wins", op, Keys::name,
                         {{"uid", "joe"}, {"CSName", kDrop}, {"Name", kDrop}}, fn, "CSNameProp is NULL", "cp_getProperty"});
        // The uid is checked as it is read, before later properties are looked at. Testing first
        // that everything is present would report the missing flag instead.
        cases.push_back({"an invalid uid before a later missing flag", op, Keys::name,
                         {{"uid", "joe"}, {"autoMountHomeDir", kDrop}}, fn, "uid is invalid", "cp_getProperty"});
    }
    // Create is not here because its object path carries no keys. These cases edit no property, so
    // a modify among them can fail only on its key.
    for (Op op : {Op::modify, Op::remove}) {
        const char *fn = requestFunction(op);
        cases.push_back({"no key properties", op, Keys::none, {}, fn, "KeyProps is NULL", fn});
        cases.push_back({"no Name key", op, Keys::noName, {}, fn, "pathName is NULL", fn});
        cases.push_back({"Name key without value", op, Keys::nameWithoutValue, {}, fn, "pathName is NULL", fn});
    }
    return cases;
}

TEST_F(Requests, RequestFailuresAreReportedAsTheTableSays) {
    const std::vector<FailureCase> cases = failureCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const FailureCase &c = cases[i];
        SCOPED_TRACE(std::string(requestFunction(c.op)) + ": " + c.what);
        const std::string base = caseBase(i), home = base + "/home";
        // Counting per case ties a leaked record to the case named in the trace, which the total
        // in TearDown cannot do.
        const long live = cim_liveRecords();
        cim_captureStart();
        bool answered = false;
        switch (c.op) {
        // The target is a new path, so a creation that went ahead despite the bad property would
        // leave a directory to find.
        case Op::create: answered = create(homeProps(base + "/new", skeleton).apply(c.edits, base)); break;
        // A usable new path is set first and the edits come after, so they have the last word.
        // Were the failure missed, the home would turn up at "moved".
        case Op::modify:
            answered = modify(pathWith(c.keys, home),
                              homeProps(home, skeleton).set("newPathName", base + "/moved").apply(c.edits, base));
            break;
        case Op::remove: answered = remove(pathWith(c.keys, home)); break;
        }
        EXPECT_FALSE(answered);
        EXPECT_EQ(captured(), std::vector<Entry>{debugEntry(c.function, c.message + "\n")});
        EXPECT_EQ(takeLastError(p.cp_getLastError), (LastError{1, c.message, c.exceptionFunction}));
        EXPECT_EQ(cim_liveRecords(), live);
        EXPECT_FALSE(exists(base + "/new"));
        EXPECT_FALSE(exists(base + "/moved"));
        // Still 0755 and not the 0710 in the request: a failed request must not have set
        // permissions before it noticed the error.
        EXPECT_EQ(modeOf(home), 0755u);
        EXPECT_TRUE(exists(home + "/keep"));
    }
}

TEST_F(Requests, RefusedAuthorizationRecordsNothing) {
    const std::string base = caseBase(0), home = base + "/home";
    ASSERT_EQ(cim_setPrincipal("nobody"), 0);
    // The slot is filled beforehand because an empty one could not show whether a refused request
    // had cleared it.
    earlierException();
    cim_captureStart();
    EXPECT_FALSE(create(homeProps(base + "/new", skeleton)));
    EXPECT_FALSE(modify(pathWith(Keys::name, home), homeProps(home, skeleton).set("newPathName", base + "/moved")));
    EXPECT_FALSE(remove(pathWith(Keys::name, home)));
    EXPECT_EQ(captured(), std::vector<Entry>{});
    // The earlier exception is still there after three refusals, so none of them replaced or
    // removed it.
    EXPECT_EQ(takeLastError(p.cp_getLastError).function, "cp_getInstance");
    EXPECT_FALSE(exists(base + "/new"));
    EXPECT_FALSE(exists(base + "/moved"));
    EXPECT_TRUE(exists(home + "/keep"));
    EXPECT_EQ(modeOf(home), 0755u);
}

// A failing creation answers null just like a working one; only the last
// error tells them apart.
TEST_F(Requests, CreateOverAnExistingPathFailsOnlyInTheLastError) {
    const std::string base = caseBase(0), home = base + "/home";
    cim_captureStart();
    EXPECT_FALSE(create(homeProps(home, skeleton)));
    EXPECT_EQ(captured(), std::vector<Entry>{debugEntry("performCreateHomeDir", "Directory path already exists\n")});
    EXPECT_EQ(takeLastError(p.cp_getLastError), (LastError{1, "Directory path already exists", "performCreateHomeDir"}));
    // The directory that was in the way keeps its mode and receives no skeleton files.
    EXPECT_EQ(modeOf(home), 0755u);
    EXPECT_FALSE(exists(home + "/.login"));
}

// ---- modify -----------------------------------------------------------------------

// Restores the working directory when the scope ends.
struct WorkingDirectory {
    // Member initialisers run before the constructor's body, so this opens the old directory
    // before chdir leaves it.
    int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    explicit WorkingDirectory(const std::string &dir) { EXPECT_EQ(::chdir(dir.c_str()), 0); }
    ~WorkingDirectory() {
        // Must come before the close, as the descriptor is the only record of where to return.
        EXPECT_EQ(::fchdir(fd), 0);
        ::close(fd);
    }
};

// One road through a modify: what exists before, which paths the request names and where the home
// must be found afterwards.
struct ModifyCase {
    const char *what;
    const char *homeAt;   // the existing home; null: none
    const char *key;      // the object path's Name key
    const char *name;     // the instance's Name
    const char *newPath;  // kDrop: left out; null: without value
    const char *endsAt;   // where the home is afterwards, with mode 0710
    bool created;         // made from the skeleton rather than kept
    const char *newParent; // a parent made on the way, 0750
    bool relative;        // paths are relative to the case's directory
};
// White space around a new path is trimmed before it is compared or used, so " $H\n" means no move
// and "\t$S/a/b/c " ends at $S/a/b/c. The --help case checks that a name which looks like an
// option is still taken as a path.
const ModifyCase kModifyCases[] = {
    {"no new path: re-permissioned", "$H", "$H", "$H", kDrop, "$H", false, nullptr, false},
    {"new path without value", "$H", "$H", "$H", nullptr, "$H", false, nullptr, false},
    {"blank new path", "$H", "$H", "$H", " \t\n", "$H", false, nullptr, false},
    {"new path equal once trimmed", "$H", "$H", "$H", " $H\n", "$H", false, nullptr, false},
    {"missing home at the same path is created", nullptr, "$H", "$H", kDrop, "$H", true, nullptr, false},
    {"acts on the instance's Name, not the key's", "$H", "$S/other", "$H", kDrop, "$H", false, nullptr, false},
    {"move with missing parents", "$H", "$H", "$H", "\t$S/a/b/c ", "$S/a/b/c", false, "$S/a/b", false},
    {"current path beginning with '-'", "$S/--help", "--help", "--help", "$S/moved", "$S/moved", false, nullptr, true},
};

TEST_F(Requests, ModifyTakesEveryRoad) {
    for (size_t i = 0; i < std::size(kModifyCases); ++i) {
        const ModifyCase &c = kModifyCases[i];
        SCOPED_TRACE(c.what);
        const std::string base = scratch / std::to_string(i), endsAt = expandCase(c.endsAt, base);
        makeDir(base);
        if (c.homeAt) makeHome(expandCase(c.homeAt, base));
        // Optional, so the directory changes only for the relative case and is restored at the end
        // of that iteration, before the next one begins.
        std::optional<WorkingDirectory> cwd;
        if (c.relative) cwd.emplace(base);
        // homeProps has no newPathName, so a kDrop here finds nothing to remove and the property
        // stays out.
        Props props = homeProps(expandCase(c.name, base), skeleton).apply({{"newPathName", c.newPath}}, base);
        cim_captureStart();
        EXPECT_TRUE(modify(pathWith(Keys::name, expandCase(c.key, base)), props));
        EXPECT_EQ(captured(), std::vector<Entry>{});
        EXPECT_EQ(takeLastError(p.cp_getLastError), LastError{});
        // makeHome leaves 0755, so 0710 proves that the permissions were set, on a home that was
        // moved as well as on one that stayed.
        EXPECT_EQ(modeOf(endsAt), 0710u);
        // "keep" marks the old home's contents and .login the skeleton's. A home that already
        // existed must not be filled from the skeleton.
        EXPECT_EQ(exists(endsAt + "/keep"), !c.created);
        EXPECT_EQ(exists(endsAt + "/.login"), c.created);
        if (c.created) {
            EXPECT_EQ(ownerOf(endsAt).first, 65534u);
        }
        // After a move the old path must be gone, so a copy that left the source behind would fail
        // here.
        if (c.homeAt && endsAt != expandCase(c.homeAt, base)) {
            EXPECT_FALSE(exists(expandCase(c.homeAt, base)));
        }
        // The parent gets 0755 while the home at its end gets 0710, so the mode in the request is
        // not applied to what is made on the way.
        if (c.newParent) {
            EXPECT_EQ(modeOf(expandCase(c.newParent, base)), 0755u);
        }
    }
}

struct BadTargetCase {
    const char *what;
    const char *newPath;
    std::vector<Entry> entries; // "$S" in a log entry stands for the case's directory
    LastError error;
};

// The home must stay where it is when the target cannot be used. A path below a regular file does
// not exist either, but looking it up fails with ENOTDIR instead of ENOENT, and it is reported as
// if it were taken. A relative new path is refused, although a relative current path is accepted.
TEST_F(Requests, ModifyRefusesBadTargets) {
    const Entry taken = debugEntry("ModifyHomeDir", "Destination path already exists (path written to log file)\n");
    const LastError takenError{1, "Destination path already exists (path written to log file)", "ModifyHomeDir"};
    const BadTargetCase cases[] = {
        {"existing target", " $S/taken\n", {logEntry("Destination path $S/taken already exists"), taken}, takenError},
        {"target below a regular file", "$S/file/joe", {logEntry("Destination path $S/file/joe already exists"), taken},
         takenError},
        {"relative target", "newhome/joe",
         {debugEntry("ModifyHomeDir", "Invalid destination path\n")},
         {1, "Invalid destination path", "ModifyHomeDir"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const BadTargetCase &c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string base = caseBase(i), home = base + "/home";
        makeDir(base + "/taken");
        makeFile(base + "/file");
        // Makes the relative target resolve inside this case's directory, where the check for
        // "newhome" below can find it.
        WorkingDirectory cwd(base);
        cim_captureStart();
        EXPECT_FALSE(modify(pathWith(Keys::name, home), homeProps(home, skeleton).set("newPathName", expandCase(c.newPath, base))));
        std::vector<Entry> expected = c.entries;
        for (Entry &e : expected) e.message = expandCase(e.message, base);
        EXPECT_EQ(captured(), expected);
        EXPECT_EQ(takeLastError(p.cp_getLastError), c.error);
        EXPECT_EQ(modeOf(home), 0755u);
        EXPECT_TRUE(exists(home + "/keep"));
        // Moving a directory onto an existing one can also mean moving it inside, as mv does; this
        // rules that out.
        EXPECT_FALSE(exists(base + "/taken/home"));
        EXPECT_FALSE(exists(base + "/newhome"));
    }
}

// Each call fails at its last use in a move whose target's parent exists:
// that use is the move's own.
struct InjectedCase {
    const char *call;
    int error;
    std::vector<Entry> entries; // "$H" and "$T" in a log entry stand for the home and the target
    LastError lastError;        // code -1: the earlier exception stays
    bool moved;
};

// A first move of a twin runs without a fault and counts the calls; the real move then fails at
// that number. This holds only while both moves have the same shape: a home from makeHome and a
// new name beside it in the same directory.
TEST_F(Requests, InjectedFailuresOfTheMove) {
    const InjectedCase cases[] = {
        {"renameat2", EACCES,
         {logEntry("Could not move $H to $T: Permission denied"),
          debugEntry("ModifyHomeDir", "3 - Execution of mv failed (2)\n")},
         {0, "3 - Execution of mv failed", "ModifyHomeDir"}, false},
        {"fchmod", EPERM, {logEntry("Permissions could not be set for directory: $T.")}, {}, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const InjectedCase &c = cases[i];
        SCOPED_TRACE(c.call);
        const std::string base = caseBase(i), home = base + "/home", target = base + "/moved";
        const std::string twin = base + "/twin";
        makeHome(twin);
        fault::count();
        ASSERT_TRUE(modify(pathWith(Keys::name, twin), homeProps(twin, skeleton).set("newPathName", base + "/twin2")));
        const int last = fault::calls(c.call);
        // With no call counted there would be nothing to fail, and the case would prove nothing.
        ASSERT_GT(last, 0);

        const long live = cim_liveRecords();
        // Placed after the twin's move, so that this exception is the one in the slot when the
        // faulty request starts.
        earlierException();
        cim_captureStart();
        fault::arm(c.call, last, c.error);
        // A failed fchmod makes the answer false although the directory has already moved; the
        // move is not undone.
        EXPECT_FALSE(modify(pathWith(Keys::name, home), homeProps(home, skeleton).set("newPathName", target)));
        EXPECT_TRUE(fault::fired());
        // Disarmed before the checks, which use the C library themselves.
        fault::disarm();
        std::vector<Entry> expected = c.entries;
        for (Entry &e : expected) e.message = expand(e.message, {{"$H", home}, {"$T", target}});
        EXPECT_EQ(captured(), expected);
        LastError got = takeLastError(p.cp_getLastError);
        // An empty LastError in the table means that the request raises none of its own, so the
        // one left above must survive. Code 0 is not negative, so the renameat2 case is compared
        // in full.
        if (c.lastError.code < 0) {
            EXPECT_EQ(got.function, "cp_getInstance");
        } else {
            EXPECT_EQ(got, c.lastError);
        }
        EXPECT_EQ(cim_liveRecords(), live);
        EXPECT_EQ(exists(target + "/keep"), c.moved);
        EXPECT_EQ(exists(home + "/keep"), !c.moved);
        if (c.moved) {
            // The mode from before the move, since the call that would have set 0710 is the one
            // that failed.
            EXPECT_EQ(modeOf(target), 0755u);
        }
    }
}

// ---- delete -----------------------------------------------------------------------

TEST_F(Requests, DeleteRemovesTheTreeNamedByTheKeyTrimmedInPlace) {
    const std::string home = caseBase(0) + "/home";
    makeDir(home + "/sub");
    makeFile(home + "/sub/.hidden");
    const std::string key = home + "\n \t";
    // The records are held here instead of in remove(), because the key's value is examined after
    // the call. The key is spelled NAME to show that the case of its letters does not matter.
    Records r(makePath({{"NAME", key.c_str()}}), nullptr);
    cim_captureStart();
    EXPECT_NE(p.cp_deleteInstance(r.path), 0);
    EXPECT_FALSE(exists(home));
    // The request shortens the caller's own string: the three white space characters after the
    // path are gone from the record itself.
    EXPECT_STREQ(r.path->mKeyProperties->mDataObject->mValue, home.c_str());
    EXPECT_EQ(captured(), std::vector<Entry>{});
    EXPECT_EQ(takeLastError(p.cp_getLastError), LastError{});

    // A home that is already gone makes the answer false, but without a log entry or an exception.
    // The capture was not restarted, so the empty log covers both deletions.
    EXPECT_FALSE(remove(pathWith(Keys::name, home)));
    EXPECT_EQ(captured(), std::vector<Entry>{});
    EXPECT_EQ(takeLastError(p.cp_getLastError), LastError{});
}

// ---- protected paths, inside a scratch root ----------------------------------------------

struct ProtectedCase {
    Op op;
    const char *name; // the instance's Name, or the key for a delete
    const char *newPath;
    const char *made; // made empty on the way, 0750
    LastError error;
};

TEST_F(Requests, ProtectedPathsAreNeverMovedOrRemoved) {
    // The same text and function come with code 10 from a modify and code 1 from a delete.
    const LastError modifyRefused{10, "Attempting to delete an important directory", "deleteHomeDir"};
    const LastError deleteRefused{1, "Attempting to delete an important directory", "deleteHomeDir"};
    // Either end of a move may be protected, and so may a home that is not moving at all, as with
    // /etc. /tmp exists, yet the refusal expected is the one for protected paths and not "already
    // exists". Trimming and a trailing slash do not get past it, as " /tmp/\n" shows.
    const ProtectedCase cases[] = {
        {Op::modify, "/scratch/home", "/tmp", nullptr, modifyRefused},
        {Op::modify, "/scratch/home", " /tmp/\n", nullptr, modifyRefused},
        {Op::modify, "/home", "/scratch/export/home/joe", "/scratch/export/home/joe", modifyRefused},
        {Op::modify, "/etc", kDrop, nullptr, modifyRefused},
        {Op::remove, "/tmp", nullptr, nullptr, deleteRefused},
        {Op::remove, " /home\n", nullptr, nullptr, deleteRefused},
        {Op::remove, "/etc/", nullptr, nullptr, deleteRefused},
        {Op::remove, "/", nullptr, nullptr, deleteRefused},
    };
    ScratchDir mountPoint;
    // /scratch is made after the root has changed, so it lies in the scratch root and not on the
    // machine.
    inPrivateMounts([&] { return enterScratchRoot("", mountPoint.path()) && ::mkdir("/scratch", 0755) == 0; },
                    [&] {
                        ::umask(077);
                        // A marker in each protected directory shows when its contents were
                        // removed even if the directory itself survived.
                        for (const char *dir : {"/home", "/tmp", "/etc"}) makeFile(std::string(dir) + "/keep");
                        makeHome("/scratch/home");
                        for (const ProtectedCase &c : cases) {
                            SCOPED_TRACE(std::string(requestFunction(c.op)) + " " + c.name);
                            cim_captureStart();
                            if (c.op == Op::modify)
                                EXPECT_FALSE(modify(pathWith(Keys::name, c.name),
                                                    homeProps(c.name, "/scratch").apply({{"newPathName", c.newPath}}, "")));
                            else
                                EXPECT_FALSE(remove(pathWith(Keys::name, c.name)));
                            // The debug entry of a modify names ModifyHomeDir, whereas the
                            // exception names deleteHomeDir for both kinds of request.
                            EXPECT_EQ(captured(), std::vector<Entry>{debugEntry(
                                                      c.op == Op::modify ? "ModifyHomeDir" : "deleteHomeDir",
                                                      "Attempting to delete an important directory\n")});
                            EXPECT_EQ(takeLastError(p.cp_getLastError), c.error);
                            for (const char *kept : {"/home/keep", "/tmp/keep", "/etc/keep", "/scratch/home/keep"})
                                EXPECT_TRUE(exists(kept)) << kept;
                            EXPECT_EQ(modeOf("/scratch/home"), 0755u);
                            // The sticky bit and the write permission for others must survive, so
                            // a refused modify may not have applied its 0710 to the target.
                            EXPECT_EQ(modeOf("/tmp"), 01777u);
                            if (c.made) {
                                // Under the mask 077 set above, a plain mkdir with 0750 would
                                // leave 0700, so this also checks that the mask does not cut the
                                // mode down.
                                EXPECT_EQ(modeOf(c.made), 0750u);
                            }
                        }
                    });
}

} // namespace
