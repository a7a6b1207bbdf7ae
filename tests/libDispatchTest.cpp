// The provider's front as the object manager meets it: the entry points'
// answers to null records and unknown classes, the sentinel class, the
// per-thread last error, the version, loading, and the exported symbols.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cimapiPtrs.h"
#include "entryPoints.h"
#include "faultInject.h"
#include "testSupport.h"

namespace {

using namespace wbemtest;

// A property record for cp_setProperty to set.
PropertyPtr setPropertyRecord() { return PropertyPtr(cim_createProperty("worldPerms", CIM_TYPE_STRING, "5", nullptr, 0)); }

// What one failing call is expected to leave behind.
struct Expected {
    // Compared as a whole with what was captured, so the number and the order of the entries count
    // as much as their texts. An empty list demands that the call reported nothing.
    std::vector<Entry> entries;
    LastError error;
};

// Builds the usual outcome of a refusal: one debug entry, then one log entry, then the exception
// as code, text and function. A newline at the end of a debug text belongs to the comparison.
Expected reported(const char *fn, const char *debug, int code, const char *text, const char *exFn, const char *log) {
    return {{debugEntry(fn, debug), logEntry(log)}, {code, text, exFn}};
}

// Every entry point given an unknown class "Nowhere" (path and instance).
const Expected kNoSuchClass[] = {
    reported("cp_enumInstances", "No Class Found for Nowhere\n", 2, "Class Not Found", "cp_enumInstances",
             "No Class found Nowhere"),
    reported("cp_enumInstanceNames", "No Such Class Nowhere\n", 2, "Class Not Found", "cp_enumInstanceNames",
             "No Such Class Nowhere for cp_enumInstanceNames"),
    reported("cp_getInstance", "No Such Class Nowhere\n", 2, "Class Not Found", "cp_getInstance",
             "No Such Class Nowhere for cp_getInstance"),
    reported("cp_getProperty", "No Such Class Nowhere\n", 2, "Nowhere", "cp_getProperty",
             "No Such Class Nowhere for cp_getPropperty"),
    reported("cp_createInstance", "No Class Found for Nowhere\n", 2, "Class Not Found", "cp_createInstance",
             "No Such Class Nowhere"),
    reported("cp_setInstance", "Class Not found Nowhere\n", 2, "Class Not Found", "cp_setInstance",
             "No Such Class Nowhere for cp_setInstance"),
    reported("cp_setProperty", "No Such Class Nowhere \n", 2, "Class Not Found", "cp_setProperty",
             "No Such Class Nowhere found for cp_setProperty"),
    reported("cp_deleteInstance", "No Such Class Nowhere\n", 2, "Class Not Found", "cp_deleteInstance",
             "No Such Class Nowhere for cp_deleteInstance"),
    reported("cp_invokeMethod", "No Such Class Nowhere\n", 2, "Nowhere", "cp_invokeMethod",
             "No Such Class Nowhere for cp_invokeMethod"),
    reported("cp_execQuery", "No Such Class Nowhere\n", 2, "Nowhere", "cp_execQuery",
             "No Such Class Nowhere for execQuery"),
    reported("cp_authorizeFilter", "No Such Class Nowhere\n", 2, "Nowhere", "cp_authorizeFilter",
             "No Such Class Nowhere for cp_authorizeFilter"),
    {{debugEntry("cp_activateFilter", "FindEntry returned -1\n"), logEntry("No Class found for cp_activateFilter")},
     {2, "Class Not Found", "cp_activateFilter"}},
    reported("cp_deactivateFilter", "No Such Class Nowhere\n", 2, "Nowhere", "cp_deactivateFilter",
             "No Such Class Nowhere for cp_deactivateFilter"),
    reported("cp_mustPoll", "No Such Class Nowhere\n", 2, "Nowhere", "cp_mustPoll",
             "No Such Class Nowhere for cp_mustPoll"),
};
// The two tables are paired by index alone, and this checks only their lengths. A new entry point
// needs its row here at the same position as in kEntryCalls, or one function's answer is held
// against another's row.
static_assert(std::size(kNoSuchClass) == std::size(kEntryCalls));

// Calls with a null record where the entry point checks for one; the
// other records are valid records of the served class.
enum NullRecord { kNullPath, kNullInstance, kNullName, kNullProperty };
// One row replaces a single record with null. Entry points that check two records, such as
// cp_getProperty with its path and its name, have a row for each, so neither check can hide behind
// the other.
struct NullCall {
    // Only labels the trace of a failed row; the function to call is picked by `entry`.
    const char *name;
    const char *entry;
    NullRecord null;
    Expected expected;
};

// Texts are matched to the letter, so a reworded message in the provider needs the same change
// here. Two rows differ from the rest: invokeMethod expects code 2 where the others expect 1, and
// activateFilter expects an exception with no debug or log entry.
const NullCall kNullCalls[] = {
    {"enumInstances", "cp_enumInstances", kNullPath,
     reported("cp_enumInstances", "ObjectPath is NULL\n", 1, "Invalid Parameter passed in", "cp_enumInstances",
              "Invalid Parameter for cp_enumInstances")},
    {"enumInstanceNames", "cp_enumInstanceNames", kNullPath,
     reported("cp_enumInstanceNames", "ObjectPath is NULL\n", 1, "CCIMObjectPath = NULL", "cp_enumInstanceNames",
              "Object Class is NULL for cp_enumInstanceNames")},
    {"getInstance", "cp_getInstance", kNullPath,
     reported("cp_getInstance", "ObjectPath is NULL\n", 1, "Invalid Parameter passed in", "cp_getInstance",
              "ObjectPath is NULL for cp_getInstance")},
    {"getProperty path", "cp_getProperty", kNullPath,
     reported("cp_getProperty", "Invalid Parameter passed in\n", 1, "CCIMObjectPath or Property Name = NULL",
              "cp_getProperty", "Object Class or Property name is NULL")},
    {"getProperty name", "cp_getProperty", kNullName,
     reported("cp_getProperty", "Invalid Parameter passed in\n", 1, "CCIMObjectPath or Property Name = NULL",
              "cp_getProperty", "Object Class or Property name is NULL")},
    {"createInstance", "cp_createInstance", kNullInstance,
     reported("cp_createInstance", "CCIMInstance is NULL\n", 1, "CCIMInstance ", "cp_createInstance",
              "Invalid Parameter passed in for cp_createInstance")},
    {"setInstance path", "cp_setInstance", kNullPath,
     reported("cp_setInstance", "Invalid Parameter\n", 1, "CCIMObjectPath or Instance = NULL", "cp_setInstance",
              "Invalid Parameter Object Class or Instance is NULL")},
    {"setInstance instance", "cp_setInstance", kNullInstance,
     reported("cp_setInstance", "Invalid Parameter\n", 1, "CCIMObjectPath or Instance = NULL", "cp_setInstance",
              "Invalid Parameter Object Class or Instance is NULL")},
    {"setProperty path", "cp_setProperty", kNullPath,
     reported("cp_setProperty", "ObjectPath or Property is NULL\n", 1, "CCIMObjectPath or Property = NULL",
              "cp_setProperty", "Object or Property name Class is NULL")},
    {"setProperty property", "cp_setProperty", kNullProperty,
     reported("cp_setProperty", "ObjectPath or Property is NULL\n", 1, "CCIMObjectPath or Property = NULL",
              "cp_setProperty", "Object or Property name Class is NULL")},
    {"deleteInstance", "cp_deleteInstance", kNullPath,
     reported("cp_deleteInstance", "Invalid Paramter: ObjectPath is NULL\n", 1, "CCIMObjectPath = NULL",
              "cp_deleteInstance", "Invalid Parameter: Object Class is NULL")},
    {"invokeMethod", "cp_invokeMethod", kNullPath,
     reported("cp_enumInvokeMethod", "ObjectPath is NULL for cp_invokeMethod\n", 2, "CCIMObjectPath = NULL",
              "cp_enumInvokeMethod", "Object Class is NULL for cp_invokeMethod")},
    {"execQuery", "cp_execQuery", kNullPath,
     reported("cp_execQuery", "ObjectPath is NULL for cp_execQuery\n", 1, "CCIMObjectPath = NULL", "cp_execQuery",
              "Invalid Parameter: ObjectPath is NULL for cp_execQuery")},
    {"authorizeFilter", "cp_authorizeFilter", kNullPath,
     reported("cp_authorizeFilter", "ObjectPath is NULL for cp_authorizeFilter\n", 1, "CCIMObjectPath = NULL",
              "cp_authorizeFilter", "Invalid Parameter: ObjectPath is NULL for cp_authorizeFilter")},
    {"activateFilter", "cp_activateFilter", kNullPath,
     {{}, {1, "CCIMObjectPath = NULL", "cp_activateFilter"}}},
    {"deactivateFilter", "cp_deactivateFilter", kNullPath,
     reported("cp_deactivateFilter", "ObjectPath is NULL for cp_deactivateFilter\n", 1, "CCIMObjectPath = NULL",
              "cp_deactivateFilter", "Invalid Parameter: ObjectPath is NULL for cp_deactivateFilter")},
    {"mustPoll", "cp_mustPoll", kNullPath,
     reported("cp_mustPoll", "ObjectPath is NULL for cp_mustPoll\n", 1, "CCIMObjectPath = NULL", "cp_mustPoll",
              "Invalid Parameter: ObjectPath is NULL for cp_mustPoll")},
};

// GoogleTest builds a new fixture for each test, so each has its own Provider. The Load tests stay
// outside this fixture because their children must start without the library loaded.
class Dispatch : public ::testing::Test {
protected:
    Provider p;
};

// The records are shared by all rows and freed by hand at the end. The checks in the loop are
// EXPECTs, so a failing row neither hides the later ones nor skips the frees.
TEST_F(Dispatch, NullRecordsAreRefusedAsTheTableSays) {
    AsPrincipal as;
    CCIMObjectPath *path = makePath({{"Name", "/nonexistent/wbemtest"}});
    CCIMInstance *instance = makeInstance({});
    PropertyPtr property = setPropertyRecord();
    for (const auto &c : kNullCalls) {
        SCOPED_TRACE(c.name);
        // Capture starts again for each row because the expected list holds the entries of one
        // call only.
        cim_captureStart();
        // Exactly one argument is null per row. For "setInstance path" the call gets a null path
        // but a real instance, name and property, so the refusal can only be for the path.
        EXPECT_FALSE(callEntry(p, c.entry,
                               {c.null == kNullPath ? nullptr : path, c.null == kNullInstance ? nullptr : instance,
                                c.null == kNullName ? nullptr : "uid",
                                c.null == kNullProperty ? nullptr : property.get()}));
        EXPECT_EQ(captured(), c.expected.entries);
        // Taking the exception also removes it, so a later row whose call set none would fail here
        // instead of matching a leftover.
        EXPECT_EQ(takeLastError(p.cp_getLastError), c.expected.error);
    }
    cim_freeInstance(instance);
    cim_freeObjectPath(path);
}

TEST_F(Dispatch, UnknownClassesAreRefusedAsTheTableSays) {
    AsPrincipal as;
    // Both records carry the unknown name, because some entry points find the class through the
    // path and cp_createInstance through the instance.
    CCIMObjectPath *path = makePath({{"Name", "/nonexistent/wbemtest"}}, "Nowhere");
    CCIMInstance *instance = makeInstance({}, "Nowhere");
    PropertyPtr property = setPropertyRecord();
    // The same index picks the call and its expected outcome.
    for (size_t i = 0; i < std::size(kEntryCalls); ++i) {
        SCOPED_TRACE(kEntryCalls[i].name);
        cim_captureStart();
        EXPECT_FALSE(kEntryCalls[i].answered(p, {path, instance, "ownerPerms", property.get()}));
        EXPECT_EQ(captured(), kNoSuchClass[i].entries);
        EXPECT_EQ(takeLastError(p.cp_getLastError), kNoSuchClass[i].error);
    }
    cim_freeInstance(instance);
    cim_freeObjectPath(path);
}

// A record without a class-name text is an unknown class with no name to
// quote; the exception never carries a missing name as its text.
TEST_F(Dispatch, RecordWithoutClassNameIsAnUnknownClass) {
    AsPrincipal as;
    CCIMObjectPath *path = makePath({{"Name", "/nonexistent/wbemtest"}});
    CCIMInstance *instance = makeInstance({});
    // The names are cleared after the records were built, so the entry points and the two free
    // calls at the end all meet a null mName.
    path->mName = nullptr;
    instance->mName = nullptr;
    PropertyPtr property = setPropertyRecord();
    for (const EntryCall &c : kEntryCalls) {
        SCOPED_TRACE(c.name);
        cim_captureStart();
        EXPECT_FALSE(c.answered(p, {path, instance, "ownerPerms", property.get()}));
        std::vector<Entry> entries = captured();
        // An ASSERT, since the next line indexes the first entry and must not run on an empty
        // list.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].function, c.name);
        // glibc prints a null string argument as "(null)", which this search would find. It is
        // case-sensitive, so a message saying "NULL" would still pass.
        for (const Entry &e : entries) EXPECT_EQ(e.message.find("null"), std::string::npos) << e.message;
        LastError error = takeLastError(p.cp_getLastError);
        // With no name to quote, the text is the same for all calls. For cp_getProperty the
        // unknown-class table expects "Nowhere" as the text, while here it must be "Class Not
        // Found".
        EXPECT_EQ(error, (LastError{2, "Class Not Found", c.name}));
    }
    cim_freeInstance(instance);
    cim_freeObjectPath(path);
}

TEST_F(Dispatch, SentinelClassAnswersZeroAndLeavesTheLastError) {
    AsPrincipal as;
    // The three spellings differ only in letter case, so the sentinel has to be matched without
    // regard to it.
    for (const char *name : {"libWBEMuser", "LIBWBEMUSER", "libwbemUSER"}) {
        SCOPED_TRACE(name);
        CCIMObjectPath *path = makePath({{"Name", "/nonexistent/wbemtest"}}, name);
        CCIMInstance *instance = makeInstance({}, name);
        EXPECT_EQ(p.cp_getInstance(nullptr), nullptr); // leaves an exception to keep
        PropertyPtr property = setPropertyRecord();
        // Started after the planted failure, whose own debug and log entries would otherwise break
        // the expectation of an empty capture.
        cim_captureStart();
        for (const EntryCall &c : kEntryCalls) {
            SCOPED_TRACE(c.name);
            EXPECT_FALSE(c.answered(p, {path, instance, "ownerPerms", property.get()}));
        }
        EXPECT_EQ(captured(), std::vector<Entry>{});
        // The planted exception must outlast the whole run of calls: none may replace it or clear
        // it. Taking it here also leaves the thread without one for the next spelling.
        EXPECT_EQ(takeLastError(p.cp_getLastError), (LastError{1, "Invalid Parameter passed in", "cp_getInstance"}));
        cim_freeInstance(instance);
        cim_freeObjectPath(path);
    }
}

// The served class in any mix of letter case reaches its functions: here the
// enumeration's own refusal, not the entry point's.
TEST_F(Dispatch, ClassNameIsMatchedWithoutRegardToCase) {
    AsPrincipal as;
    for (const char *name : {"Vellmar_UserHomeDirectory", "vellmar_userhomedirectory", "VELLMAR_USERHOMEDIRECTORY"}) {
        SCOPED_TRACE(name);
        CCIMObjectPath *path = makePath({{"Name", "/"}}, name);
        cim_captureStart();
        EXPECT_EQ(p.cp_enumInstances(path), nullptr);
        // The expected text holds the class name in one fixed spelling for all three requests, so
        // the refusal must not echo the caller's spelling.
        EXPECT_EQ(takeLastError(p.cp_getLastError),
                  (LastError{5, "cp_enumInstances not Supported for Vellmar_UserHomeDirectory",
                             "cp_enumInstances_Vellmar_UserHomeDirectory"}));
        // A request that succeeds shows that the match leads to working functions as well as to a
        // refusal. The returned instance belongs to the caller, who frees it.
        CCIMInstance *inst = p.cp_getInstance(path);
        EXPECT_NE(inst, nullptr);
        cim_freeInstance(inst);
        cim_freeObjectPath(path);
    }
}

TEST_F(Dispatch, LastErrorKeepsOnlyTheLatestAndIsHandedOverOnce) {
    AsPrincipal as;
    // Taken before the first failure, as the later counts are relative to it. Two failures create
    // two exceptions, yet only one record more may be alive; once that one is taken and freed, the
    // count is back at the start.
    const long before = cim_liveRecords();
    EXPECT_EQ(p.cp_getInstance(nullptr), nullptr);
    EXPECT_EQ(p.cp_deleteInstance(nullptr), 0);
    EXPECT_EQ(cim_liveRecords(), before + 1); // the first exception was freed
    EXPECT_EQ(takeLastError(p.cp_getLastError), (LastError{1, "CCIMObjectPath = NULL", "cp_deleteInstance"}));
    EXPECT_EQ(p.cp_getLastError(), nullptr);
    EXPECT_EQ(cim_liveRecords(), before);
}

TEST_F(Dispatch, LastErrorBelongsToTheFailingThread) {
    AsPrincipal as;
    EXPECT_EQ(p.cp_getInstance(nullptr), nullptr);
    // The second thread must see nothing, and its asking must not take the exception away: the
    // failing thread still finds code 1 after the join.
    std::thread([this] { EXPECT_EQ(p.cp_getLastError(), nullptr); }).join();
    EXPECT_EQ(takeLastError(p.cp_getLastError).code, 1);
}

TEST_F(Dispatch, ThreadEndingWithAnExceptionFreesIt) {
    const long before = cim_liveRecords();
    std::thread([this, before] {
        EXPECT_EQ(p.cp_getInstance(nullptr), nullptr);
        // Checked inside the thread, while the exception is still held. Without this the final
        // count would also pass if no exception had been made at all.
        EXPECT_EQ(cim_liveRecords(), before + 1);
    }).join();
    // Thread-specific data is destroyed as a thread ends and join waits for that end, so the
    // record must be gone by now.
    EXPECT_EQ(cim_liveRecords(), before);
}

// The major number sits in the upper 16 bits and the minor in the lower: 10 * 65536 + 23 = 655383,
// which is 0x000A0017.
TEST_F(Dispatch, VersionIsTenAndTwentyThree) {
    EXPECT_EQ(p.cp_getVersion(), 0x000A0017u);
    EXPECT_EQ(p.cp_getVersion(), 655383u);
}

// Loading in a child with the given message locale; the child's exit code is
// 0 when the capture matched.
int loadWithLocale(const char *locale, const std::vector<Entry> &expected) {
    pid_t pid = fork();
    if (pid == 0) {
        // RTLD_NOLOAD loads nothing and gives a handle only when the library is already resident.
        if (dlopen(WBEM_PROVIDER_PATH, RTLD_NOW | RTLD_NOLOAD)) _exit(2); // initialiser would not run again
        // LC_ALL outranks LANG and the other LC_ variables. It must be set before dlopen, because
        // the initialiser reads the locale while loading.
        setenv("LC_ALL", locale, 1);
        cim_captureStart();
        if (!dlopen(WBEM_PROVIDER_PATH, RTLD_NOW | RTLD_LOCAL)) _exit(3);
        std::vector<Entry> got = captured();
        // The count is tested first because entry 0 exists only if something was captured. When
        // nothing is expected, the route of the first entry is not asked for.
        bool viaCimom = cim_captureCount() > 0 && cim_captureEntry(0)->viaCimom;
        _exit(got == expected && (expected.empty() || viaCimom) ? 0 : 1);
    }
    int status = 0;
    // A negative pid has to be caught first, since waitpid(-1) would wait for any child.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The "C" locale exists everywhere and must load in silence; the second name stands for a locale
// that is not installed.
TEST(Load, UnsettableLocaleFallsBackWithTwoReports) {
    EXPECT_EQ(loadWithLocale("C", {}), 0);
    EXPECT_EQ(loadWithLocale("xx_YY.UTF-8",
                             {debugEntry("Init_User", "Unable to set locale to local env. Defaulting to en_US"),
                              {CIM_CAPTURE_LOG, "libWBEMuser.so: Error initializing locale for libWBEMuser",
                               "defaulting locale to en_US"}}),
              0);
}

// Each thread-specific key the provider makes at load failing in turn, in
// a child that loads it anew: the load says so, and every request is then
// refused on the debug line and the log, never run with a key not made.
TEST(Load, KeyThatCannotBeMadeRefusesEveryRequest) {
    // The bound is the number of keys made at load. A smaller number shows up as a failure that
    // never fired, but a provider that makes more keys needs a higher bound here to have them all
    // tried.
    for (int nth = 1; nth <= 5; ++nth) {
        SCOPED_TRACE("pthread_key_create #" + std::to_string(nth));
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (dlopen(WBEM_PROVIDER_PATH, RTLD_NOW | RTLD_NOLOAD)) _exit(2); // initialiser would not run again
            cim_captureStart();
            // Armed just before the load and disarmed straight after it, so that only key creation
            // during loading is counted and failed.
            fault::arm("pthread_key_create", nth, EAGAIN);
            void *lib = dlopen(WBEM_PROVIDER_PATH, RTLD_NOW | RTLD_LOCAL);
            bool fired = fault::fired();
            fault::disarm();
            // A load that fails outright is an error too: the library must load and then refuse
            // requests.
            if (!lib || !fired) _exit(3);
            auto getInstance = reinterpret_cast<CCIMInstance *(*)(CCIMObjectPath *)>(dlsym(lib, "cp_getInstance"));
            auto getLastError = reinterpret_cast<CCIMException *(*)(void)>(dlsym(lib, "cp_getLastError"));
            ObjectPathPtr path(makePath({{"Name", "/tmp"}}));
            // The path is a valid one, so only the missing keys can explain the refusal. The last
            // error must also be null: the refusal shows in the debug line and the log alone.
            bool refused = getInstance(path.get()) == nullptr && getLastError() == nullptr;
            // Two entries come from the load and two from the single cp_getInstance call, in that
            // order; cp_getLastError must add none.
            const std::vector<Entry> expected = {
                debugEntry("Init_User", "Unable to create the thread-specific keys\n"),
                logEntry("Thread-specific keys could not be created for libWBEMuser"),
                debugEntry("cp_getInstance", "Provider not initialised: request refused\n"),
                logEntry("Request refused: thread-specific keys could not be created for libWBEMuser"),
            };
            bool reported = captured() == expected;
            dlclose(lib);
            _exit(refused && reported ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
}

TEST(Load, ExportsExactlyTheSixteenEntryPoints) {
    FILE *nm = popen("nm -D --defined-only '" WBEM_PROVIDER_PATH "'", "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (fgets(line, sizeof line, nm)) {
        std::string text(line);
        text.erase(text.find_last_not_of("\n") + 1);
        // nm puts the name last on its line, after the value and the type letter, so the text
        // behind the final space is the symbol.
        std::string name = text.substr(text.find_last_of(' ') + 1);
        // _init and _fini come from the toolchain's start-up files, and a name with '@' carries a
        // symbol version; neither is an entry point.
        if (name == "_init" || name == "_fini" || name.find('@') != std::string::npos) continue;
        exported.insert(name);
    }
    // Checked before the comparison, so a failing nm is reported as such and not as a set of
    // missing symbols.
    ASSERT_EQ(pclose(nm), 0);
    // The list is generated from the .def file, each WBEM_ENTRY line becoming its quoted name.
    const std::set<std::string> expected = {
#define WBEM_ENTRY(ret, name, params) #name,
#include "providerEntryPoints.def"
#undef WBEM_ENTRY
    };
    // The fixed count catches an entry dropped from the .def file and the library alike, which
    // would leave the two sets equal.
    EXPECT_EQ(expected.size(), 16u);
    // Equality works both ways: a helper exported by accident fails as surely as a missing entry
    // point.
    EXPECT_EQ(exported, expected);
}

} // namespace
