// results.h: what one benchmark run measured, the goals it is judged by,
// and the three forms it is written in: the table on standard output, the
// JSON record and the data file the plot is drawn from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "processRun.h"
#include "skeletonTrees.h"

namespace bench {

double median(std::vector<double> v); // NaN for no samples

// Samples in seconds, keyed "create.provider", "delete.rm_rf" and so on.
struct TreeResult {
    std::string name;
    TreeStats stats;
    std::map<std::string, std::vector<double>> samples;
    double medianOf(const std::string &key) const;
};

struct GetResult {
    int threads = 0;
    std::vector<double> getOne, statOne, getMany, statMany; // calls per second
    double allocationsPerCall = -1;                         // -1: not counted
};

// System calls per object below the root, after the same command on an
// empty skeleton is subtracted, for one tree.
struct SyscallResult {
    std::string tree;
    std::uint64_t objects = 0;
    std::map<std::string, double> perObject;                            // "create.provider", "create.cp_chown", ...
    std::map<std::string, std::map<std::string, std::uint64_t>> calls; // the same, by call, for the full tree
};

// Whole one-shot cimom commands and the program that does nothing, in
// seconds from start to reaping.
struct StartResult {
    std::vector<double> cimom, floor;
};

struct ResourceResult {
    std::string tree;
    std::map<std::string, RunResult> runs; // "provider.create", "cp", "cimom.create", ...
    long idleRssKiB = 0;                    // the provider child that sends no request
};

struct Goal {
    std::string name;
    double value;
    std::string comparison; // "<=" or ">="
    double limit;
    std::string shown; // how value and limit read in the table
    bool met() const;
};

struct Results {
    bool smoke = false;
    std::vector<TreeResult> trees;
    GetResult get;
    StartResult start;
    std::vector<SyscallResult> syscalls;
    std::vector<ResourceResult> resources;
    std::vector<std::string> skipped;
    std::vector<std::string> failures;
};

std::vector<Goal> evaluateGoals(const Results &r);
void printTable(const Results &r, const std::vector<Goal> &goals);
void writeJson(const Results &r, const std::vector<Goal> &goals, const std::string &path);
void writePlotData(const Results &r, const std::string &path);

} // namespace bench
