// measure.h: the benchmark's measurements: each tree's requests timed
// against the peer programs, interleaved; the system calls of both sides;
// peak memory and descriptors of a run in a child process; and the get
// instance rate against a bare stat() loop.
#pragma once

#include <string>
#include <vector>

#include "results.h"

namespace bench {

// The peer programs, found on PATH, and strace ("" when missing).
struct Peers {
    std::string cp, chown, rm, mv, true_, strace;
};

struct Setup {
    std::string scratch; // trees and homes live here, on one file system
    std::string self;    // this program, for requests sent from a child
    std::string cimom;   // the object manager built beside it ("" when missing)
    Peers peers;
    int reps = 1;
};

// One skeleton tree, written under the scratch directory.
struct Skeleton {
    std::string name, path;
    TreeStats stats;
};

TreeResult measureTree(const Setup &s, const Skeleton &skel);
SyscallResult countSyscalls(const Setup &s, const Skeleton &skel, const Skeleton &empty);
ResourceResult measureResources(const Setup &s, const Skeleton &skel);
// Whole one-shot cimom commands (a get of `home`) against a program that
// does nothing; empty without cimom.
StartResult measureStart(const Setup &s, const std::string &home);
// Get instance calls under `base`, where each thread gets a directory.
GetResult measureGet(const std::string &base, int threads, int blocks, double blockSeconds);

// The child side of countSyscalls, measureResources and the copy floor's
// process: "create SKELETON HOME", "copyfloor SKELETON HOME", "delete
// HOME", "unlink HOME" (the unlink floor) or "idle". Returns the exit status.
int childRequest(const std::vector<std::string> &args);

} // namespace bench
