// The object manager's command line, run as a user runs it: bad arguments,
// the requests with their options turned into property texts, what is
// printed (text and JSON) and the exit status, a move started with SIGCHLD
// ignored, and the built-in example.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "forkedChild.h"
#include "testSupport.h"
#include "tree.h"

namespace {

using namespace wbemtest;

struct Result {
    int status = -1; // the exit status; -1 when cimom did not exit normally
    std::string out, err;
};

struct RunOptions {
    bool ignoreSigchld = false;
    bool readOnlyTmp = false; // /tmp read-only but for the scratch directory, in a private mount namespace
};

// Runs cimom with the arguments, its output going to files in `scratch`.
Result cimom(const ScratchDir &scratch, const std::vector<std::string> &args, RunOptions options = {}) {
    const std::string out = scratch / "stdout", err = scratch / "stderr";
    std::vector<char *> argv{const_cast<char *>(WBEM_CIMOM_PATH)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
        if (options.ignoreSigchld) ::signal(SIGCHLD, SIG_IGN);
        if (options.readOnlyTmp) {
            // The scratch directory, bound onto itself, stays writable above
            // the read-only /tmp, and so does a build tree kept elsewhere.
            const char *own = scratch.path().c_str();
            bool ready = privateMountNamespace() &&
                         ::mount("/tmp", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                         ::mount(own, own, nullptr, MS_BIND, nullptr) == 0 &&
                         ::mount(nullptr, "/tmp", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0 &&
                         ::setenv("TMPDIR", own, 1) == 0;
            if (!ready) ::_exit(kSkipExit);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Result r;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

class Cimom : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(skeleton.c_str(), 0755), 0);
        std::ofstream(skeleton + "/local.login") << "login\n";
    }

    // Every request writes its log to the scratch directory, never to the
    // machine's own log.
    Result request(std::vector<std::string> args, RunOptions options = {}) {
        args.insert(args.begin(), {"--log-file", scratch / "cimom.log"});
        return cimom(scratch, args, options);
    }

    ScratchDir scratch;
    std::string skeleton = scratch / "skel";
};

struct BadArgumentCase {
    std::vector<std::string> args;
    const char *says; // in the one-line error
};

TEST_F(Cimom, BadArgumentsGetOneLineAndWhereToReadMore) {
    const BadArgumentCase cases[] = {
        {{}, "a command is required"},
        {{"bogus", "/x"}, "unknown command 'bogus'"},
        {{"create"}, "NAME is required"},
        {{"get", "/a", "b"}, "not expected: b"},
        {{"create", "/x", "--mode", "758"}, "bad --mode '758'"},
        {{"create", "/x", "--mode", "7500"}, "bad --mode '7500'"},
        {{"create", "/x", "--mode", "750", "--owner-perms", "7"}, "--mode excludes --owner-perms"},
        {{"create", "/x", "--uid", "no-such-user"}, "unknown user 'no-such-user'"},
        {{"create", "/x", "--uid", "4000000"}, "unknown user id 4000000 for --uid"},
        {{"create", "/x", "--group", "no-such-group"}, "unknown group 'no-such-group' for --group"},
        {{"modify", "/x", "--prop", "=5"}, "bad --prop '=5'"},
        {{"delete", "/x", "--new-path", "/y"}, "--new-path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        Result r = request(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("cimom: ")) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        const std::string help = c.args.empty() || c.args[0] == "bogus" ? "--help" : c.args[0] + " --help";
        EXPECT_TRUE(r.err.ends_with("; see 'cimom " + help + "'\n")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

std::string sentValue(const nlohmann::json &request, const std::string &name) {
    for (const auto &p : request["sent"]) {
        if (p["name"] == name) return p["value"].is_null() ? "(no value)" : p["value"].get<std::string>();
    }
    return "(absent)";
}

TEST_F(Cimom, CreateModifyAndDeleteAHome) {
    const std::string home = scratch / "home/joe", moved = scratch / "moved/joe";

    // The trace shows what was sent: the friendly options as property texts.
    Result created = request({"--trace", scratch / "trace", "--verbose", "--json", "create", home, "--uid", "nobody",
                              "--group", "nogroup", "--skel", skeleton, "--mode", "0700"});
    ASSERT_EQ(created.status, 0) << created.out << created.err;
    nlohmann::json j = nlohmann::json::parse(created.out);
    EXPECT_EQ(j["ok"], true);
    EXPECT_TRUE(j["exception"].is_null());
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::pair<const char *, std::string> sent[] = {
        {"CSName", host},       {"userName", "nobody"},    {"uid", "65534"},      {"primaryGroup", "nogroup"},
        {"Name", home},         {"initFiles", "1"},        {"initFilePath", skeleton}, {"ownerPerms", "7"},
        {"groupPerms", "0"},    {"worldPerms", "0"},       {"autoMountHomeDir", "0"},  {"newPathName", "(absent)"},
    };
    for (const auto &[name, value] : sent) EXPECT_EQ(sentValue(j["requests"][0], name), value) << name;
    EXPECT_EQ(j["properties"]["Name"], home);
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_TRUE(exists(home + "/.login"));

    Result modified = request({"modify", home, "--new-path", moved, "--mode", "711"});
    EXPECT_EQ(modified.status, 0) << modified.out << modified.err;
    EXPECT_EQ(modified.out, "moved " + home + " to " + moved + ", mode 0711 (was 0700)\n");
    EXPECT_FALSE(exists(home));

    Result deleted = request({"delete", moved});
    EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
    EXPECT_FALSE(exists(moved));
    EXPECT_EQ(deleted.out, "deleted " + moved + " (1 file, 0 directories, 6 bytes)\n");
}

struct FailureCase {
    const char *what;
    std::vector<std::string> args; // "$H" stands for an existing home, "$S" for the scratch directory
    int status;
    std::vector<std::string> lines; // printed among the output, the first line first
};

// A request the provider refuses shows its exception and log entries after
// the first line, which says in plain words what failed.
TEST_F(Cimom, FailuresExitNonzeroAndShowTheExceptionAndLog) {
    const FailureCase cases[] = {
        {"refused operation", {"enum-instances"}, 1,
         {"not supported: enumerate instances of Vellmar_UserHomeDirectory\n",
          "  provider: code 5, \"cp_enumInstances not Supported for Vellmar_UserHomeDirectory\", from "
          "cp_enumInstances_Vellmar_UserHomeDirectory\n"}},
        {"create over an existing home", {"create", "$H", "--uid", "nobody"}, 6, {"refused: $H already exists\n"}},
        {"raw uid text", {"create", "$S/new", "--uid", "nobody", "--prop", "uid=joe"}, 1,
         {"could not create $S/new: uid is invalid\n", "  provider: code 1, \"uid is invalid\", from cp_getProperty\n"}},
        {"property without value", {"modify", "$H", "--null-prop", "Name"}, 1,
         {"could not modify $H: NameProp is NULL\n", "  provider: code 1, \"NameProp is NULL\", from cp_getProperty\n"}},
        {"property left out", {"modify", "$H", "--omit", "CSName"}, 1,
         {"could not modify $H: CSNameProp is NULL\n"}},
        {"a taken target", {"modify", "$H", "--new-path", "$S"}, 6, {"refused: $S already exists\n"}},
    };
    const std::string home = scratch / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    auto expand = [&](std::string s) {
        for (auto [name, value] : {std::pair{"$H", &home}, std::pair{"$S", &scratch.path()}}) {
            for (size_t at; (at = s.find(name)) != std::string::npos;) s.replace(at, 2, *value);
        }
        return s;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        for (const std::string &a : c.args) args.push_back(expand(a));
        Result r = request(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(r.out.starts_with(expand(c.lines.front()))) << r.out;
        for (const std::string &line : c.lines) EXPECT_NE(r.out.find(expand(line)), std::string::npos) << line << r.out;
    }
    EXPECT_TRUE(exists(home));
    EXPECT_FALSE(exists(scratch / "new"));
}

// Started by a parent that ignores SIGCHLD, cimom still lets the move's
// waitpid see its own child.
TEST_F(Cimom, MoveWorksWhenStartedWithSigchldIgnored) {
    const std::string home = scratch / "home", moved = scratch / "moved";
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0); // a user's home: the provider moves no directory of root's
    Result r = request({"modify", home, "--new-path", moved}, {.ignoreSigchld = true});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(exists(moved));
    EXPECT_FALSE(exists(home));
}

// The example deletes /tmp as a refused step; it runs with /tmp read-only so
// a faulty guard could not empty the machine's own.
TEST_F(Cimom, ExampleRunsEveryStepAsExpected) {
    Result r = request({"example"}, {.readOnlyTmp = true});
    if (r.status == kSkipExit) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("== step 10: delete /tmp: refused"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("NOT AS EXPECTED"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nexample succeeded: every step went as expected\n")) << r.out;
}

} // namespace
