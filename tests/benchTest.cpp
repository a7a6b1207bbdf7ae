// benchTest.cpp: the parts of the benchmark whose faults would go unseen in
// its figures: the trees' shapes, the reading of system call traces, and the
// direction of each goal's ratio.
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "results.h"
#include "skeletonTrees.h"
#include "testSupport.h"
#include "tree.h"

namespace {

using wbemtest::readFile;
using wbemtest::ScratchDir;

TEST(SkeletonTrees, ShapesAreAsDescribedAndRepeatable) {
    struct Case {
        const char *name;
        std::uint64_t minFiles, maxFiles, dirs, minSize, maxSize;
    };
    const Case cases[] = {
        {"small", 3, 10, 2, 200, 4096},
        {"medium", 1000, 1000, 51, 1024, 16384},
        {"deep", 203, 203, 201, 200, 4096},
        {"mixed", 1010, 1010, 51, 1024, 16384 + (8 << 20) / 100}, // ten of the files are 8 MiB
    };
    ScratchDir scratch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bench::TreeStats a = bench::buildTree(c.name, scratch / (std::string(c.name) + "-a"));
        bench::TreeStats b = bench::buildTree(c.name, scratch / (std::string(c.name) + "-b"));
        EXPECT_GE(a.files, c.minFiles);
        EXPECT_LE(a.files, c.maxFiles);
        EXPECT_EQ(a.dirs, c.dirs);
        EXPECT_GE(a.bytes, a.files * c.minSize);
        EXPECT_LE(a.bytes, a.files * c.maxSize);
        bench::TreeStats counted = bench::countTree(scratch / (std::string(c.name) + "-a"));
        EXPECT_EQ(counted.objects(), a.objects());
        EXPECT_EQ(counted.bytes, a.bytes);
        EXPECT_EQ(b.bytes, a.bytes);
        // Every tree carries the init files that a create request renames.
        std::string a1 = readFile(scratch / (std::string(c.name) + "-a/local.profile"));
        EXPECT_FALSE(a1.empty());
        EXPECT_EQ(a1, readFile(scratch / (std::string(c.name) + "-b/local.profile")));
    }
    EXPECT_THROW(bench::buildTree("medium", scratch / "medium-a"), std::runtime_error);
}

TEST(CountTrace, CountsEachCallOnceBetweenMarkers) {
    ScratchDir scratch;
    std::string file = scratch / "trace";
    std::ofstream(file) << "100 execve(\"/bin/x\", [\"x\"], 0x7ffe /* 3 vars */) = 0\n"
                           "100 access(\"/.m/start\", F_OK) = -1 ENOENT (No such file or directory)\n"
                           "100 openat(AT_FDCWD, \"a\", O_RDONLY) = 3\n"
                           "101 read(3,  <unfinished ...>\n"
                           "100 --- SIGCHLD {si_signo=SIGCHLD} ---\n"
                           "101 <... read resumed>\"\", 8192) = 0\n"
                           "100 close(3)                                = 0\n"
                           "101 +++ exited with 0 +++\n"
                           "100 access(\"/.m/end\", F_OK) = -1 ENOENT (No such file or directory)\n"
                           "100 exit_group(0) = ?\n";
    bench::SyscallCount all = bench::countTrace(file);
    EXPECT_EQ(all.total, 7u);
    EXPECT_EQ(all.byName["access"], 2u);
    bench::SyscallCount cut = bench::countTrace(file, "/.m/start", "/.m/end");
    EXPECT_TRUE(cut.foundMarkers);
    EXPECT_EQ(cut.total, 3u);
    EXPECT_EQ(cut.byName["read"], 1u);
    EXPECT_FALSE(bench::countTrace(file, "/.m/start", "/.m/none").foundMarkers);
}

TEST(Goals, RatiosReadProviderOverPeer) {
    bench::Results r;
    bench::TreeResult t{"medium", {}, {}};
    // The floor has a sample each round, so its ratio is the median of the
    // rounds' ratios (1, 2, 0.5), not of the medians (0.75 / 0.7).
    t.samples = {{"create.provider", {0.7, 0.9, 0.75}}, {"create.cp_chown", {1.0, 1.0}},
                 {"create.floor", {0.7, 0.45, 1.5}},
                 {"create.cimom", {0.95}},              {"delete.provider", {2.0}},
                 {"delete.rm_rf", {1.0}},               {"delete.floor", {1.96}}};
    r.trees.push_back(t);
    r.get = {4, {100.0}, {300.0}, {360.0}, {1000.0}, 13.0};
    r.start = {{0.004, 0.002, 0.0025}, {0.001}};
    r.resources.push_back({"large", {{"cimom.create", {0, 1.0, 9000, 5}}, {"cimom.delete", {0, 1.0, 11000, 5}}}, 0});
    std::map<std::string, bench::Goal> byName;
    for (const bench::Goal &g : bench::evaluateGoals(r)) byName.emplace(g.name, g);
    struct Expect {
        const char *name;
        double value;
        bool met;
    };
    const Expect expected[] = {
        {"create vs cp -r + chown -R (medium)", 0.75, false},
        {"create vs copy floor (medium)", 1.0, true},
        {"create vs cp -r + chown -R, whole cimom command (medium)", 0.95, false},
        {"delete vs rm -rf (medium)", 2.0, false},
        {"delete vs unlink floor (medium)", 2.0 / 1.96, true},
        {"cimom one-shot command in ms", 2.5, true},
        {"peak memory of a cimom command in KiB (large)", 11000, false},
        {"get instance per call vs stat()", 3.0, false},
        {"get instance on 4 threads vs one", 3.6, true},
        {"allocations per get instance call", 13.0, true},
        {"get instance thread efficiency vs stat()'s", 3.6 / (1000.0 / 300.0), true},
    };
    for (const Expect &e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_EQ(byName.count(e.name), 1u);
        EXPECT_NEAR(byName.at(e.name).value, e.value, 1e-9);
        EXPECT_EQ(byName.at(e.name).met(), e.met);
    }
    EXPECT_EQ(byName.count("move vs mv (medium)"), 0u); // not measured: no verdict
}

} // namespace
