// LeakTest.cpp: a long mixed run of requests, successful and failing, after
// which the process holds the descriptors, heap bytes and interface records
// it held before. Runs in a child inside a scratch root, so that a request
// gone wrong can only reach a throw-away tree.
#include <gtest/gtest.h>

#include <malloc.h>

#include <string>

#include "reliability.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Declared here: not every compiler ships the header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#define WBEM_SANITIZER_ALLOCATOR 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace wbemtest;
using namespace reliab;

namespace {

constexpr const char kSkel[] = "/w/skel";
constexpr int kWarmUpRounds = 20;
constexpr int kRounds = 300;
// Heap bytes a long run may end with beyond its start: what caches filled
// once hold (a constant, whatever the length of the run), below one leaked
// block per round.
constexpr long kHeapSlack = 4096;

long heapInUse() {
#ifdef WBEM_SANITIZER_ALLOCATOR
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
#endif
}

struct Usage {
    int fds;
    long heap;
    long records;
};

Usage usage() { return {openDescriptorCount(), heapInUse(), cim_liveRecords()}; }

// Sends one request and drops whatever exception it left.
template <typename Send>
void request(Provider &p, long &sent, Send send) {
    send();
    ++sent;
    takeLastError(p.cp_getLastError);
}

void sendCreate(Provider &p, long &sent, const std::string &path) {
    Records r(makePath({{"Name", path.c_str()}}), makeInstance(homeProps(path.c_str(), kSkel)));
    request(p, sent, [&] { p.cp_createInstance(r.path, r.instance); });
}

void sendModify(Provider &p, long &sent, const std::string &path, const char *newPath, const char *owner = "7") {
    Props props = homeProps(path.c_str(), kSkel, owner, "5", "0");
    if (newPath) props.push_back({"newPathName", newPath});
    Records r(makePath({{"Name", path.c_str()}}), makeInstance(props));
    request(p, sent, [&] { p.cp_setInstance(r.path, r.instance); });
}

void sendByPath(Provider &p, long &sent, const std::string &path, bool remove, const char *className = nullptr) {
    Records r(className ? makePath({{"Name", path.c_str()}}, className) : makePath({{"Name", path.c_str()}}), nullptr);
    request(p, sent, [&] {
        if (remove) p.cp_deleteInstance(r.path);
        else if (CCIMInstance *inst = p.cp_getInstance(r.path)) cim_freeInstance(inst);
    });
}

// One round: a home directory's whole life, and the refusals and failures
// met on the way.
void round(Provider &p, long &sent, int i) {
    std::string home = "/w/home/u" + std::to_string(i % 4), moved = "/w/export/u" + std::to_string(i % 4);
    cim_captureStart(); // reports are recorded, and dropped each round
    sendCreate(p, sent, home);
    sendCreate(p, sent, home); // exists already
    sendByPath(p, sent, home, false);
    sendModify(p, sent, home, nullptr, "6");
    sendModify(p, sent, home, moved.c_str());
    sendModify(p, sent, home, moved.c_str()); // the old path is gone
    sendByPath(p, sent, home, false);
    sendByPath(p, sent, moved, true);
    sendModify(p, sent, home, nullptr); // creates it again
    sendByPath(p, sent, home, true);
    sendByPath(p, sent, "/", true);  // protected
    sendByPath(p, sent, home, true); // missing
    sendByPath(p, sent, home, false, "No_Such_Class");
    Records noKeys(makePath({}), makeInstance({{"CSName", "host"}}));
    request(p, sent, [&] { p.cp_setInstance(noKeys.path, noKeys.instance); });
    request(p, sent, [&] { p.cp_enumInstances(noKeys.path); });
}

TEST(LongRun, LeavesDescriptorsHeapAndRecordsWhereTheyStarted) {
    Provider p;
    int rc = runInScratchRoot([&] {
        for (const char *d : {"/w", "/w/home", "/w/export"}) ::mkdir(d, 0755);
        makeSkeleton(kSkel);
        cim_setPrincipal("root");
        long sent = 0;
        for (int i = 0; i < kWarmUpRounds; ++i) round(p, sent, i);
        cim_captureStop();
        Usage before = usage();
        for (int i = 0; i < kRounds; ++i) round(p, sent, i);
        cim_captureStop();
        Usage after = usage();
        std::printf("reliability: leaks: %ld requests, descriptors %+d, heap %+ld bytes, records %+ld\n", sent,
                    after.fds - before.fds, after.heap - before.heap, after.records - before.records);
        bool steady = after.fds == before.fds && after.records == before.records && after.heap - before.heap <= kHeapSlack;
#if defined(__SANITIZE_ADDRESS__)
        steady = __lsan_do_recoverable_leak_check() == 0 && steady;
#endif
        return steady ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << "the figures above show what the run left behind";
}

} // namespace
