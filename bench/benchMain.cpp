// benchMain.cpp: the benchmark's command line. A run writes the skeleton
// trees into a scratch directory, measures each, prints the table and
// writes results.json and plot.dat into the output directory. The
// "request" subcommand is the child that system call traces and resource
// samples watch.
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "cimapi.h"
#include "measure.h"

namespace {

// The cores this process may run on, which a CPU set can make fewer than
// the machine has.
int usableCores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

using bench::Skeleton;

struct Options {
    bool smoke = false;
    std::string out;
    std::vector<std::string> trees;
    int reps = 0; // 0: each tree's own count
    int threads = 0;
};

// Repetitions per tree in a full run: enough for a stable median, few
// enough that the large tree fits in minutes.
const std::map<std::string, int> kFullReps = {
    {"small", 31}, {"medium", 11}, {"large", 3}, {"deep", 11}, {"mixed", 7}};
// Trees whose system calls are traced; tracing the large one would take
// longer than all its timings.
bool traceable(const std::string &tree) { return tree != "large"; }

std::string selfPath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string defaultOut(const std::string &self) {
    return std::filesystem::path(self).parent_path().parent_path() / "bench-results";
}

bench::Peers findPeers(bench::Results &r) {
    bench::Peers p{bench::findProgram("cp"),   bench::findProgram("chown"), bench::findProgram("rm"),
                   bench::findProgram("mv"),   bench::findProgram("true"),  bench::findProgram("strace")};
    for (const std::string *tool : {&p.cp, &p.chown, &p.rm, &p.mv, &p.true_})
        if (tool->empty()) throw std::runtime_error("cp, chown, rm, mv and true must be on PATH");
    if (p.strace.empty()) r.skipped.push_back("system calls: strace is not installed");
    return p;
}

// The object manager built beside the benchmark, whose whole commands are
// timed too; "" when there is none.
std::string cimomBeside(const std::string &self, bench::Results &r) {
    std::string cimom = std::filesystem::path(self).parent_path() / "cimom";
    if (::access(cimom.c_str(), X_OK) == 0) return cimom;
    r.skipped.push_back("whole cimom commands: no cimom beside the benchmark");
    return "";
}

// The scratch directory under the output directory, removed with all it holds.
class Scratch {
public:
    explicit Scratch(const std::string &out) {
        std::string tmpl = out + "/scratch.XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch directory in " + out);
        path_ = tmpl;
    }
    ~Scratch() { bench::removeTree(path_); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

Skeleton makeSkeleton(const std::string &scratch, const std::string &name) {
    std::string path = scratch + "/skel-" + name;
    std::printf("writing the %s tree...\n", name.c_str());
    std::fflush(stdout);
    return {name, path, bench::buildTree(name, path)};
}

void measureOne(bench::Setup s, const Options &o, const Skeleton &skel, const Skeleton &empty, bool resources,
                bench::Results &r) {
    s.reps = o.reps > 0 ? o.reps : o.smoke ? 1 : kFullReps.at(skel.name);
    std::printf("measuring the %s tree (%llu objects, %d repetitions)...\n", skel.name.c_str(),
                static_cast<unsigned long long>(skel.stats.objects()), s.reps);
    std::fflush(stdout);
    r.trees.push_back(bench::measureTree(s, skel));
    if (!s.peers.strace.empty() && traceable(skel.name)) r.syscalls.push_back(bench::countSyscalls(s, skel, empty));
    if (resources) r.resources.push_back(bench::measureResources(s, skel));
}

int run(const Options &o, const std::string &self) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "the benchmark gives trees to uid 65534 and must run as root\n");
        return 2;
    }
    if (cim_setPrincipal("root") != 0) throw std::runtime_error("no principal root");
    // Absolute, since the provider takes only absolute home paths.
    std::string out = std::filesystem::absolute(o.out.empty() ? defaultOut(self) : o.out).lexically_normal();
    std::filesystem::create_directories(out);
    bench::Results r;
    r.smoke = o.smoke;
    bench::Setup s{"", self, cimomBeside(self, r), findPeers(r), 1};
    Scratch scratch(out);
    s.scratch = scratch.path();

    Skeleton empty{"empty", s.scratch + "/skel-empty", {}};
    if (::mkdir(empty.path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + empty.path);
    empty.stats = bench::countTree(empty.path);
    // Resources are sampled on the biggest tree of the run.
    std::string biggest = o.trees.back();
    for (const std::string &name : o.trees)
        if (name == "large") biggest = name;
    for (const std::string &name : o.trees) {
        Skeleton skel = makeSkeleton(s.scratch, name);
        measureOne(s, o, skel, empty, name == biggest, r);
        bench::removeTree(skel.path);
    }

    int threads = o.threads > 0 ? o.threads : usableCores();
    std::printf("measuring get instance on 1 and %d threads...\n", threads);
    r.get = o.smoke ? bench::measureGet(s.scratch, threads, 1, 0.1) : bench::measureGet(s.scratch, threads, 9, 0.3);
    std::printf("measuring one-shot cimom commands...\n");
    r.start = bench::measureStart(s, s.scratch);

    std::vector<bench::Goal> goals = bench::evaluateGoals(r);
    bench::printTable(r, goals);
    bench::writeJson(r, goals, out + "/results.json");
    bench::writePlotData(r, out + "/plot.dat");
    // As the caller named it: a log shows no path of the machine it ran on.
    const std::string shown = o.out.empty() ? out : o.out;
    std::printf("\nwritten: %s/results.json, %s/plot.dat\n", shown.c_str(), shown.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Times the home directory provider against cp, chown, rm, mv and stat()"};
    Options o;
    app.add_flag("--smoke", o.smoke, "Small and medium trees, one repetition: a quick check that it all runs");
    app.add_option("--out", o.out, "Directory for results.json and plot.dat (default: build dir/bench-results)");
    app.add_option("--trees", o.trees, "Trees to measure, smallest first")
        ->delimiter(',')
        ->check(CLI::IsMember({"small", "medium", "large", "deep", "mixed"}));
    app.add_option("--reps", o.reps, "Repetitions per tree (default: per tree; 1 with --smoke)")
        ->check(CLI::PositiveNumber);
    app.add_option("--threads", o.threads, "Threads of the many-thread get instance figure (default: cores)")
        ->check(CLI::PositiveNumber);
    std::vector<std::string> request;
    CLI::App *child = app.add_subcommand("request", "Send one request and exit (used by the benchmark itself)");
    child->add_option("args", request, "create SKELETON HOME | delete HOME | idle")->required();
    CLI11_PARSE(app, argc, argv);

    if (child->parsed()) return bench::childRequest(request);
    if (o.trees.empty())
        o.trees = o.smoke ? std::vector<std::string>{"small", "medium"}
                          : std::vector<std::string>{"small", "deep", "medium", "mixed", "large"};
    try {
        return run(o, selfPath());
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
}
