// faultInject.h: makes a chosen C library call fail with a chosen errno on
// its N-th use by the calling thread. Linked into a test executable, the
// wrappers take the place of the C library's functions for the executable and
// for every library it loads (the executable exports them), so the failure
// is met exactly where the code under test calls the C library.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace fault {

// Fail the nth call (1-based) of `call` made on this thread from now on,
// with `error`; with `everyCall` also every later one. Arming resets the
// counts.
void arm(const std::string &call, int nth, int error, bool everyCall = false);
// Run `change` just before the nth call (1-based) of `call` made on this
// thread from now on, then make the call as usual: the change another
// process could make at that moment, made deterministic. The change's own
// calls are not counted. Arming resets the counts.
void armChange(const std::string &call, int nth, std::function<void()> change);
// Fail the nth call (1-based) of `call` on this thread that examines the
// object with this device and inode, with `error`: the status of that one
// object cannot be read, whichever descriptor reads it. Only "fstat".
// Arming resets the counts.
void armForObject(const std::string &call, dev_t dev, ino_t ino, int nth, int error);
// The same for the calls of a process forked from this thread once armed
// (a copier, say), counted there from its start; this process's own calls
// are then neither counted nor failed. The forked process's effects are
// seen only in what it does. Without these, a forked process's calls are
// neither counted nor failed.
void armInChild(const std::string &call, int nth, int error);
void armChangeInChild(const std::string &call, int nth, std::function<void()> change);
// Once armed, also fail every call of `call` with `error`, until disarmed:
// a road closed while a failure is armed on the road taken instead.
void alsoFail(const std::string &call, int error);
// Count the calls without failing any.
void count();
void disarm();
// Calls of `call` seen on this thread since the last arm or count.
int calls(const std::string &call);
// Whether the armed failure has been delivered.
bool fired();

// Calls that can be made to fail. The allocation calls malloc and calloc
// are among them only where no sanitizer owns the allocator.
extern const char *const kCalls[];
// Whether `call` is one of them.
bool canFail(const char *call);

// Counts and fails allocations (malloc, calloc, strdup) only when the
// nearest caller outside the C and C++ runtimes lies in the loaded object
// whose file name ends in `object`, so that a test fails the allocations of
// the code under test and not those of the interface library around it;
// null lifts the restriction. Per thread, kept across arm, count and disarm.
void allocationsFrom(const char *object);

// Disarms when the scope ends.
struct Scope {
    Scope(const std::string &call, int nth, int error, bool everyCall = false) {
        arm(call, nth, error, everyCall);
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
    ~Scope() { disarm(); }
};

} // namespace fault
