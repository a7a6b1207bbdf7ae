// results.cpp: medians, the goals and their verdicts, and the table, JSON
// record and plot data of a run.
#include "results.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

namespace bench {
namespace {

// Reduces a run's samples to medians, checks them against fixed limits and writes the outcome as a
// text table, a JSON record and plot data. Samples are looked up by string keys such as
// "create.provider", so a key in the tables below must match the one the measurement stored. A
// missing measurement travels as NaN: goals that depend on it are left out, the table shows it as
// nan and the JSON medians as null. evaluateGoals runs first, and its list is then handed to both
// printTable and writeJson.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Create goals per tree: provider / cp+chown, with the stretch where one is set.
struct CreateGoal {
    const char *tree;
    // The largest provider time as a share of the peer's: with 0.25, a peer at 8 ms allows the
    // provider 2 ms.
    double limit;
    double stretch; // 0: none
};
// Rows are matched by tree name; a tree that is not listed gets no goal against cp+chown from this
// table.
constexpr CreateGoal kCreateGoals[] = {
    {"small", 0.25, 0}, {"medium", 0.72, 0}, {"large", 0.72, 0}, {"deep", 0.42, 0}, {"mixed", 0.80, 0}};

// A side of a comparison, and the peer it is measured against.
struct Pairing {
    const char *label;
    const char *provider;
    const char *peer;
    // Above 1.0 the provider may be slower than the peer: 1.10 lets it take 11 ms where the peer
    // takes 10.
    double limit;
};
// Applied to every tree of the run. A pair with either side unmeasured yields no goal, so a
// missing peer program does not count as a miss.
constexpr Pairing kPairings[] = {
    {"create vs copy floor", "create.provider", "create.floor", 1.10},
    {"create vs cp -a", "create.provider", "create.cp_a", 1.0},
    {"delete vs rm -rf", "delete.provider", "delete.rm_rf", 1.0},
    {"delete vs unlink floor", "delete.provider", "delete.floor", 1.05},
    {"ownership walk vs chown -R", "chown.provider_walk", "create.chown_r", 1.0},
    {"move vs mv", "move.provider", "move.mv", 1.0},
};

// Whole cimom commands against the peers' whole commands, on one tree each.
struct CommandGoal {
    const char *tree;
    const char *label;
    const char *command;
    const char *peer;
    double limit;
};
// Here the provider side includes starting the cimom process, so these limits are separate from
// the in-process ones above.
constexpr CommandGoal kCommandGoals[] = {
    {"medium", "create vs cp -r + chown -R, whole cimom command", "create.cimom", "create.cp_chown", 0.90},
    {"medium", "cimom create vs copy floor, both processes", "create.cimom", "create.floor_process", 1.15},
    {"large", "cimom create vs copy floor, both processes", "create.cimom", "create.floor_process", 1.15},
    {"small", "delete vs rm -rf, whole cimom command", "delete.cimom", "delete.rm_rf", 2.0},
};
constexpr double kStartLimitMs = 3.0;
// 10240 KiB, in the same unit as the sampled peak it is compared with.
constexpr long kCommandPeakLimitKiB = 10 * 1024;
constexpr double kCopySyscallLimit = 8; // per copied object, medium tree

// Columns of the medians table and of the plot data, in order.
struct Column {
    const char *key;
    const char *title;
};
// The order is shared by the printed table and the plot file, so moving a row moves the column in
// both. Titles are padded to nine characters; a longer one would push the header out of line with
// its values.
constexpr Column kColumns[] = {
    {"create.provider", "create"},   {"create.floor", "floor cr"},    {"create.cimom", "cimom cr"},
    {"create.floor_process", "floor pr"}, {"create.cp_chown", "cp+chown"},
    {"create.cp", "cp -r"},          {"create.chown_r", "chown -R"},  {"create.cp_a", "cp -a"},
    {"chown.provider_walk", "walk"}, {"delete.provider", "delete"},   {"delete.cimom", "cimom del"},
    {"delete.rm_rf", "rm -rf"},      {"delete.floor", "floor"},       {"move.provider", "move"},
    {"move.mv", "mv"},
};

// The format must consume exactly one double, and may carry text around it. Results are cut at 63
// characters.
std::string fmt(const char *format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// The median of the ratios round by round, where both sides have one
// sample a round: a round that is slow for both sides then moves neither.
// Otherwise the ratio of the medians.
double ratioOf(const TreeResult &t, const char *p, const char *q) {
    auto a = t.samples.find(p), b = t.samples.find(q);
    if (a == t.samples.end() || b == t.samples.end() || a->second.size() != b->second.size())
        return t.medianOf(p) / t.medianOf(q);
    // Index i must be the same round on both sides; equal lengths are all that is checked.
    // Provider times 1, 4, 2 against 2, 8, 2 give ratios 0.5, 0.5, 1 and a median of 0.5, where
    // the ratio of the medians would be 2 / 2 = 1.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a->second.size(); ++i) ratios.push_back(a->second[i] / b->second[i]);
    return median(ratios);
}

// Adds nothing unless both sides were measured and the peer's median is above zero, which keeps
// the division sound. The shown text holds the two medians, so the goal's value, taken round by
// round, can differ from their quotient.
void ratioGoal(std::vector<Goal> &goals, const TreeResult &t, const std::string &label, const char *p,
               const char *q, double limit) {
    double a = t.medianOf(p), b = t.medianOf(q);
    if (std::isnan(a) || std::isnan(b) || b <= 0) return;
    goals.push_back({label + " (" + t.name + ")", ratioOf(t, p, q), "<=", limit,
                     fmt("%.3f ms", a * 1e3) + " / " + fmt("%.3f ms", b * 1e3)});
}

void treeGoals(std::vector<Goal> &goals, const TreeResult &t) {
    for (const CreateGoal &g : kCreateGoals) {
        if (t.name != g.tree) continue;
        ratioGoal(goals, t, "create vs cp -r + chown -R", "create.provider", "create.cp_chown", g.limit);
        if (g.stretch > 0)
            ratioGoal(goals, t, "create vs cp -r + chown -R, stretch", "create.provider", "create.cp_chown",
                      g.stretch);
    }
    double create = t.medianOf("create.provider");
    // An absolute limit of one millisecond, checked on the small tree alone; samples are in
    // seconds, hence the factor.
    if (t.name == "small" && !std::isnan(create))
        goals.push_back({"create small in ms", create * 1e3, "<=", 1.0, fmt("%.3f ms", create * 1e3)});
    for (const Pairing &p : kPairings) ratioGoal(goals, t, p.label, p.provider, p.peer, p.limit);
    // Comes on top of the 1.0 limit in the pairings, so the small tree carries two goals for the
    // same delete samples.
    if (t.name == "small")
        ratioGoal(goals, t, "delete vs rm -rf, small tree in process", "delete.provider", "delete.rm_rf", 0.5);
    for (const CommandGoal &g : kCommandGoals)
        if (t.name == g.tree) ratioGoal(goals, t, g.label, g.command, g.peer, g.limit);
}

// Only the command's own median is judged; the time of the program doing nothing appears in the
// shown text for comparison and is not subtracted.
void startGoals(std::vector<Goal> &goals, const StartResult &s) {
    double cimom = median(s.cimom), floor = median(s.floor);
    if (std::isnan(cimom)) return;
    goals.push_back({"cimom one-shot command in ms", cimom * 1e3, "<=", kStartLimitMs,
                     fmt("%.2f ms", cimom * 1e3) + " / " + fmt("%.2f ms doing nothing", floor * 1e3)});
}

void resourceGoals(std::vector<Goal> &goals, const ResourceResult &res) {
    long peak = 0;
    // The larger of the two commands' peaks is judged, and a run that was not made is passed over.
    for (const char *run : {"cimom.create", "cimom.delete"})
        if (auto it = res.runs.find(run); it != res.runs.end()) peak = std::max(peak, it->second.maxRssKiB);
    // Zero is what an unsampled run holds, so it means no measurement and must not pass as a met
    // goal.
    if (peak == 0) return;
    goals.push_back({"peak memory of a cimom command in KiB (" + res.tree + ")", static_cast<double>(peak), "<=",
                     static_cast<double>(kCommandPeakLimitKiB), fmt("%.0f KiB", static_cast<double>(peak))});
}

// Samples are rates in calls per second, so the quotients are turned round compared with the timed
// goals.
void getGoals(std::vector<Goal> &goals, const GetResult &g) {
    double get1 = median(g.getOne), stat1 = median(g.statOne), getN = median(g.getMany), statN = median(g.statMany);
    if (std::isnan(get1) || std::isnan(stat1) || get1 <= 0) return;
    // The stat() rate over the get rate equals get time over stat() time: 1,000,000/s against
    // 800,000/s is 1000 ns against 1250 ns, a value of 1.25.
    goals.push_back({"get instance per call vs stat()", stat1 / get1, "<=", 1.6,
                     fmt("%.0f ns", 1e9 / get1) + " / " + fmt("%.0f ns", 1e9 / stat1)});
    // A negative count stands for not measured; zero is a real result and is judged.
    if (g.allocationsPerCall >= 0)
        goals.push_back({"allocations per get instance call", g.allocationsPerCall, "<=", 15,
                         fmt("%.1f", g.allocationsPerCall)});
    // With one thread there is no scaling to judge, so both of the goals below are dropped.
    if (std::isnan(getN) || g.threads <= 1) return;
    // The limit grows with the thread count: 8 threads must reach 6.4 times the rate of one.
    goals.push_back({"get instance on " + std::to_string(g.threads) + " threads vs one", getN / get1, ">=",
                     0.8 * g.threads, fmt("%.0f/s", getN) + " / " + fmt("%.0f/s", get1)});
    // Scaling against stat()'s own on the same cores: what the provider adds
    // to the system call it wraps, whatever else the machine is running.
    if (!std::isnan(statN) && stat1 > 0)
        goals.push_back({"get instance thread efficiency vs stat()'s", (getN / get1) / (statN / stat1), ">=", 0.95,
                         fmt("%.2fx", getN / get1) + " / " + fmt("%.2fx", statN / stat1)});
}

// Calls per object of the provider's work against its peer's on the same tree.
struct SyscallPairing {
    const char *label;
    const char *provider;
    const char *peer;
};
constexpr SyscallPairing kSyscallPairings[] = {
    {"syscalls per object, create vs cp+chown", "create.provider", "create.cp_chown"},
    {"syscalls per object, delete vs rm -rf", "delete.provider", "delete.rm_rf"},
    {"syscalls per object, walk vs chown -R", "chown.provider_walk", "create.chown_r"},
};

void syscallGoals(std::vector<Goal> &goals, const SyscallResult &s) {
    // Looks up without inserting and answers NaN for an absent key, which the checks below treat
    // as not measured.
    auto at = [&](const char *k) {
        auto it = s.perObject.find(k);
        return it == s.perObject.end() ? kNaN : it->second;
    };
    for (const SyscallPairing &p : kSyscallPairings) {
        double mine = at(p.provider), peer = at(p.peer);
        // Goes on to the next pair instead of returning, so one missing trace does not drop the
        // other goals.
        if (std::isnan(mine) || std::isnan(peer) || peer <= 0) continue;
        goals.push_back({std::string(p.label) + " (" + s.tree + ")", mine / peer, "<=", 1.0,
                         fmt("%.2f", mine) + " / " + fmt("%.2f", peer)});
    }
    double copy = at("create.provider");
    if (s.tree == "medium" && !std::isnan(copy))
        goals.push_back({"syscalls per copied object, create (medium)", copy, "<=", kCopySyscallLimit, fmt("%.2f", copy)});
}

nlohmann::json toJson(const RunResult &r) {
    return {{"exit_status", r.status}, {"seconds", r.seconds}, {"max_rss_kib", r.maxRssKiB}, {"max_fds", r.maxFds}};
}

// JSON has no NaN, so an unmeasured value is stored as an explicit null.
nlohmann::json nullable(double v) { return std::isnan(v) ? nlohmann::json(nullptr) : nlohmann::json(v); }

void printMedians(const Results &r) {
    std::printf("\nMedian times in ms (samples per tree in brackets)\n%-8s %8s", "tree", "objects");
    for (const Column &c : kColumns) std::printf(" %9s", c.title);
    std::printf("\n");
    for (const TreeResult &t : r.trees) {
        // The bracketed number counts the provider's create samples only; other columns may rest
        // on a different number. The key is tested first because at() throws when it is absent.
        std::size_t n = t.samples.count("create.provider") ? t.samples.at("create.provider").size() : 0;
        std::printf("%-8s %8llu", (t.name + "[" + std::to_string(n) + "]").c_str(),
                    static_cast<unsigned long long>(t.stats.objects()));
        for (const Column &c : kColumns) std::printf(" %9.3f", t.medianOf(c.key) * 1e3);
        std::printf("\n");
    }
}

void printGet(const GetResult &g) {
    if (g.getOne.empty()) return;
    std::printf("\nGet instance, calls per second (median of %zu blocks)\n", g.getOne.size());
    std::printf("  1 thread:   get %12.0f   stat %12.0f\n", median(g.getOne), median(g.statOne));
    std::printf("  %2d threads: get %12.0f   stat %12.0f\n", g.threads, median(g.getMany), median(g.statMany));
    if (g.allocationsPerCall >= 0) std::printf("  allocations per get instance call: %.1f\n", g.allocationsPerCall);
}

void printStart(const StartResult &s) {
    if (s.cimom.empty()) return;
    std::printf("\nOne-shot cimom command (get of one directory), median of %zu: %.2f ms; doing nothing: %.2f ms\n",
                s.cimom.size(), median(s.cimom) * 1e3, median(s.floor) * 1e3);
}

void printSyscalls(const std::vector<SyscallResult> &all) {
    for (const SyscallResult &s : all) {
        std::printf("\nSystem calls per object, %s tree (%llu objects below the root)\n", s.tree.c_str(),
                    static_cast<unsigned long long>(s.objects - 1));
        // The map iterates in key order, so the lines come out alphabetically, not in column
        // order.
        for (const auto &[key, v] : s.perObject) std::printf("  %-22s %8.2f\n", key.c_str(), v);
    }
}

void printResources(const std::vector<ResourceResult> &all) {
    for (const ResourceResult &res : all) {
        std::printf("\nPeak memory and descriptors, %s tree (provider child idle: %ld KiB)\n", res.tree.c_str(),
                    res.idleRssKiB);
        for (const auto &[key, run] : res.runs)
            std::printf("  %-18s %8ld KiB  %4d fds  %9.3f s\n", key.c_str(), run.maxRssKiB, run.maxFds, run.seconds);
    }
}

} // namespace

// Works on its own copy, since sorting the caller's samples would destroy the round order that
// ratioOf pairs by. An even count averages the middle two: 1, 2, 3, 10 gives 2.5. No samples give
// NaN.
double median(std::vector<double> v) {
    if (v.empty()) return kNaN;
    std::sort(v.begin(), v.end());
    std::size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double TreeResult::medianOf(const std::string &key) const {
    auto it = samples.find(key);
    return it == samples.end() ? kNaN : median(it->second);
}

// A value equal to the limit meets the goal. Anything other than "<=" is taken as ">=", and a NaN
// value fails both ways.
bool Goal::met() const { return comparison == "<=" ? value <= limit : value >= limit; }

// Goals are printed and recorded in the order they are added here: trees first, then get, start,
// system calls and memory.
std::vector<Goal> evaluateGoals(const Results &r) {
    std::vector<Goal> goals;
    for (const TreeResult &t : r.trees) treeGoals(goals, t);
    getGoals(goals, r.get);
    startGoals(goals, r.start);
    for (const SyscallResult &s : r.syscalls) syscallGoals(goals, s);
    for (const ResourceResult &res : r.resources) resourceGoals(goals, res);
    return goals;
}

void printTable(const Results &r, const std::vector<Goal> &goals) {
    printMedians(r);
    printGet(r.get);
    printStart(r.start);
    printSyscalls(r.syscalls);
    printResources(r.resources);
    // One repetition of small trees says whether everything runs, not how
    // fast: its verdicts are shown, but as information.
    std::printf("\nGoals (ratio = provider / peer, same run)%s\n%-58s %9s %4s %7s  %-8s %s\n",
                r.smoke ? "; a smoke run's verdicts are information only, not results" : "", "goal", "value", "",
                "limit", "verdict", "provider / peer");
    for (const Goal &g : goals)
        std::printf("%-58s %9.3f %4s %7.3f  %-8s %s\n", g.name.c_str(), g.value, g.comparison.c_str(), g.limit,
                    g.met() ? "met" : r.smoke ? "not met" : "MISSED", g.shown.c_str());
    for (const std::string &s : r.skipped) std::printf("skipped: %s\n", s.c_str());
    for (const std::string &f : r.failures) std::printf("FAILED: %s\n", f.c_str());
    std::fflush(stdout);
}

void writeJson(const Results &r, const std::vector<Goal> &goals, const std::string &path) {
    nlohmann::json j;
    j["mode"] = r.smoke ? "smoke" : "full";
    // Seconds since the Unix epoch.
    j["finished_at"] = std::time(nullptr);
    for (const TreeResult &t : r.trees) {
        nlohmann::json tj = {{"name", t.name},
                             {"files", t.stats.files},
                             {"dirs", t.stats.dirs},
                             {"bytes", t.stats.bytes},
                             {"objects", t.stats.objects()}};
        for (const auto &[key, v] : t.samples) tj["median_seconds"][key] = nullable(median(v));
        // The raw samples are kept beside the medians, in the order they were stored, so ratios by
        // round can be worked out again from the record.
        for (const auto &[key, v] : t.samples) tj["samples_seconds"][key] = v;
        // The array comes into being with the first push, so a run without trees has no "trees"
        // key at all. The syscalls, resources and goals lists behave the same way.
        j["trees"].push_back(tj);
    }
    j["get_instance"] = {{"threads", r.get.threads},
                         {"calls_per_second",
                          {{"get_one_thread", nullable(median(r.get.getOne))},
                           {"stat_one_thread", nullable(median(r.get.statOne))},
                           {"get_all_threads", nullable(median(r.get.getMany))},
                           {"stat_all_threads", nullable(median(r.get.statMany))}}},
                         {"allocations_per_call", r.get.allocationsPerCall >= 0 ? nlohmann::json(r.get.allocationsPerCall)
                                                                                 : nlohmann::json(nullptr)}};
    j["cimom_start_seconds"] = {{"cimom", r.start.cimom}, {"doing_nothing", r.start.floor}};
    for (const SyscallResult &s : r.syscalls)
        j["syscalls"].push_back({{"tree", s.tree}, {"objects", s.objects}, {"per_object", s.perObject}, {"calls", s.calls}});
    for (const ResourceResult &res : r.resources) {
        nlohmann::json rj = {{"tree", res.tree}, {"provider_idle_rss_kib", res.idleRssKiB}};
        for (const auto &[key, run] : res.runs) rj["runs"][key] = toJson(run);
        j["resources"].push_back(rj);
    }
    for (const Goal &g : goals)
        j["goals"].push_back({{"name", g.name},
                              {"value", g.value},
                              {"comparison", g.comparison},
                              {"limit", g.limit},
                              {"met", g.met()},
                              {"provider_vs_peer", g.shown}});
    j["skipped"] = r.skipped;
    j["failures"] = r.failures;
    std::ofstream(path) << j.dump(2) << "\n";
}

void writePlotData(const Results &r, const std::string &path) {
    // Pointers are sorted instead of the trees, which leaves the run's own order untouched. Rows
    // then go from the fewest objects to the most.
    std::vector<const TreeResult *> rows;
    for (const TreeResult &t : r.trees) rows.push_back(&t);
    std::sort(rows.begin(), rows.end(), [](auto *a, auto *b) { return a->stats.objects() < b->stats.objects(); });
    std::ofstream out(path);
    // A header row names the columns for the plot; values are median
    // milliseconds, NaN where not measured.
    out << "tree objects";
    for (const Column &c : kColumns) out << " " << c.key;
    out << "\n";
    for (const TreeResult *t : rows) {
        out << t->name << " " << t->stats.objects();
        for (const Column &c : kColumns) out << " " << fmt("%.6f", t->medianOf(c.key) * 1e3);
        out << "\n";
    }
}

} // namespace bench
