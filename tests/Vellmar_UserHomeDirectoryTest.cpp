// The home directory class read through the built provider: instances built
// from the disk, the Name key lookup, single properties, what a failing
// record allocation leaves behind, and the refused operations.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "faultInject.h"
#include "cimapiPtrs.h"
#include "entryPoints.h"
#include "testSupport.h"

namespace {

using namespace wbemtest;

class HomeDirRead : public ::testing::Test {
protected:
    Provider p;
    ScratchDir scratch;
    std::string dir = scratch / "home";

    void SetUp() override {
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
    }
};

struct Property {
    std::string name;
    int type;
    std::string value;
    bool operator==(const Property &) const = default;
};
void PrintTo(const Property &x, std::ostream *os) { *os << x.name << "(" << x.type << ")=\"" << x.value << "\""; }

std::vector<Property> propertiesOf(const CCIMInstance *inst) {
    std::vector<Property> out;
    for (size_t i = 0; i < cim_propertyCount(inst); ++i) {
        const CCIMProperty *x = cim_propertyAt(inst, i);
        out.push_back({x->mName, x->mPropertyType, x->mValue ? x->mValue : "<null>"});
    }
    return out;
}

// The twelve properties a returned instance carries, in order.
std::vector<Property> expectedProperties(const std::string &name, const char *modifyFlag, const char *owner,
                                         const char *group, const char *world) {
    return {{"CSName", 8, ""},
            {"userName", 8, ""},
            {"uid", 8, ""},
            {"primaryGroup", 8, ""},
            {"Name", 8, name},
            {"initFiles", 9, "0"},
            {"autoMountHomeDir", 9, "0"},
            {"homeDirForceModify", 9, modifyFlag},
            {"homeDirAllowModifyServer", 9, modifyFlag},
            {"ownerPerms", 8, owner},
            {"groupPerms", 8, group},
            {"worldPerms", 8, world}};
}

struct DiskCase {
    const char *what;
    const char *relativePath;
    void (*prepare)(const std::string &dir);
    const char *modifyFlag, *owner, *group, *world;
};

const DiskCase kDiskCases[] = {
    {"directory 0755", "home", [](const std::string &d) { chmod(d.c_str(), 0755); }, "0", "7", "5", "5"},
    {"set-user-id is not reported", "home", [](const std::string &d) { chmod(d.c_str(), 04755); }, "0", "7", "5", "5"},
    {"missing path", "home/missing", [](const std::string &) {}, "1", "7", "5", "0"},
    {"path through a file", "home/file/sub",
     [](const std::string &d) {
         std::string f = d + "/file";
         close(open(f.c_str(), O_CREAT | O_WRONLY, 0600));
     },
     "0", "7", "5", "0"},
    {"regular file", "home/file",
     [](const std::string &d) {
         std::string f = d + "/file";
         close(open(f.c_str(), O_CREAT | O_WRONLY, 0600));
         chmod(f.c_str(), 0640);
     },
     "0", "6", "4", "0"},
    {"link to a directory", "home/link",
     [](const std::string &d) {
         std::string target = d + "/target";
         mkdir(target.c_str(), 0700);
         chmod(target.c_str(), 0711);
         symlink(target.c_str(), (d + "/link").c_str());
     },
     "0", "7", "1", "1"},
};

TEST_F(HomeDirRead, InstanceReflectsTheDisk) {
    AsPrincipal as;
    for (const auto &c : kDiskCases) {
        SCOPED_TRACE(c.what);
        ScratchDir::removeTree(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        c.prepare(dir);
        const std::string path = scratch / c.relativePath;
        CCIMObjectPath *op = makePath({{"CSName", "host"}, {"Name", path.c_str()}});
        CCIMInstance *inst = p.cp_getInstance(op);
        ASSERT_NE(inst, nullptr);
        EXPECT_STREQ(inst->mName, "Vellmar_UserHomeDirectory");
        EXPECT_EQ(propertiesOf(inst), expectedProperties(path, c.modifyFlag, c.owner, c.group, c.world));
        EXPECT_EQ(captured(), std::vector<Entry>{});
        cim_freeInstance(inst);
        cim_freeObjectPath(op);
    }
    EXPECT_EQ(p.cp_getLastError(), nullptr);
}

// Puts a key node with no property, then one whose property has no name, in
// front of the path's keys; the path frees them with the rest.
void prependOddKeys(CCIMObjectPath *op) {
    auto *unnamed = static_cast<CCIMPropertyList *>(calloc(1, sizeof(CCIMPropertyList)));
    unnamed->mDataObject = cim_createProperty("Name", CIM_TYPE_STRING, "/wrong", nullptr, 1);
    unnamed->mDataObject->mName = nullptr;
    unnamed->mNext = op->mKeyProperties;
    auto *empty = static_cast<CCIMPropertyList *>(calloc(1, sizeof(CCIMPropertyList)));
    empty->mNext = unnamed;
    op->mKeyProperties = empty;
}

struct KeyCase {
    const char *what;
    std::vector<std::pair<const char *, const char *>> keys; // "@" stands for the directory
    bool oddKeysFirst;
    bool found;
};

const KeyCase kKeyCases[] = {
    {"lower case", {{"name", "@"}}, false, true},
    {"upper case", {{"NAME", "@"}}, false, true},
    {"after another key", {{"CSName", "host"}, {"Name", "@"}}, false, true},
    {"first match wins", {{"Name", "@"}, {"Name", "/elsewhere"}}, false, true},
    {"entries without property or name are skipped", {{"Name", "@"}}, true, true},
    {"first Name has no value", {{"Name", nullptr}, {"Name", "@"}}, false, false},
    {"no Name key", {{"CSName", "host"}}, false, false},
    {"no keys", {}, false, false},
};

TEST_F(HomeDirRead, NameKeyLookup) {
    AsPrincipal as;
    for (const auto &c : kKeyCases) {
        SCOPED_TRACE(c.what);
        auto keys = c.keys;
        for (auto &k : keys)
            if (k.second && std::string(k.second) == "@") k.second = dir.c_str();
        CCIMObjectPath *op = makePath(keys);
        if (c.oddKeysFirst) prependOddKeys(op);
        cim_captureStart();
        CCIMInstance *inst = p.cp_getInstance(op);
        if (c.found) {
            ASSERT_NE(inst, nullptr);
            EXPECT_EQ(propertyValue(inst, "Name"), dir);
            EXPECT_EQ(captured(), std::vector<Entry>{});
            EXPECT_EQ(p.cp_getLastError(), nullptr);
        } else {
            EXPECT_EQ(inst, nullptr);
            EXPECT_EQ(captured(), (std::vector<Entry>{debugEntry("cp_getInstance", "pathName is NULL\n")}));
            EXPECT_EQ(takeLastError(p.cp_getLastError), (LastError{1, "pathName is NULL", "cp_getInstance"}));
        }
        cim_freeInstance(inst);
        cim_freeObjectPath(op);
    }
}

struct PropertyCase {
    const char *principal;
    const char *name;
    const char *value; // null: no property comes back
    std::vector<Entry> entries;
};

TEST_F(HomeDirRead, GetPropertyHandsOverOneCopy) {
    const PropertyCase cases[] = {
        {"root", "groupPerms", "5", {}},
        {"root", "OWNERPERMS", "7", {}},
        {"root", "Name", dir.c_str(), {}},
        {"root", "homeDirForceModify", "0", {}},
        {"root", "initFilePath", nullptr, {}},
        {"nobody", "groupPerms", nullptr, {debugEntry("cp_getProperty", "instance is NULL\n")}},
    };
    CCIMObjectPath *op = makePath({{"Name", dir.c_str()}});
    const long before = cim_liveRecords();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.principal) + " " + c.name);
        AsPrincipal as(c.principal);
        EXPECT_EQ(p.cp_getInstance(nullptr), nullptr); // an exception the call must leave alone
        cim_captureStart();
        CCIMProperty *got = p.cp_getProperty(op, c.name);
        if (c.value) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got->mValue, c.value);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        EXPECT_EQ(captured(), c.entries);
        EXPECT_EQ(takeLastError(p.cp_getLastError).function, "cp_getInstance");
        cim_freeProperty(got);
        EXPECT_EQ(cim_liveRecords(), before);
    }
    cim_freeObjectPath(op);
}

TEST_F(HomeDirRead, GetPropertyWithoutNameKeyReportsBothLayers) {
    AsPrincipal as;
    CCIMObjectPath *op = makePath({{"CSName", "host"}});
    EXPECT_EQ(p.cp_getProperty(op, "Name"), nullptr);
    EXPECT_EQ(captured(), (std::vector<Entry>{debugEntry("cp_getInstance", "pathName is NULL\n"),
                                             debugEntry("cp_getProperty", "instance is NULL\n")}));
    EXPECT_EQ(takeLastError(p.cp_getLastError), (LastError{1, "pathName is NULL", "cp_getInstance"}));
    cim_freeObjectPath(op);
}

TEST_F(HomeDirRead, RefusedReadWritesNothing) {
    AsPrincipal as("nobody");
    CCIMObjectPath *op = makePath({{"Name", dir.c_str()}});
    EXPECT_EQ(p.cp_getInstance(op), nullptr);
    EXPECT_EQ(captured(), std::vector<Entry>{});
    EXPECT_EQ(p.cp_getLastError(), nullptr);
    cim_freeObjectPath(op);
}

// Each record allocation the library makes while the instance is built
// fails in turn: the answer is then null and every record made on the way is
// freed.
TEST_F(HomeDirRead, FailedRecordAllocationLeavesNothingBehind) {
    if (!fault::canFail("malloc")) GTEST_SKIP() << "the sanitizer owns the allocator";
    AsPrincipal as;
    CCIMObjectPath *op = makePath({{"Name", dir.c_str()}});
    const long before = cim_liveRecords();
    int failures = 0;
    for (int nth = 1; nth < 64; ++nth) {
        SCOPED_TRACE(nth);
        CCIMInstance *inst = nullptr;
        bool fired = false;
        {
            fault::Scope s("malloc", nth, ENOMEM);
            inst = p.cp_getInstance(op);
            fired = fault::fired();
        }
        if (!fired) {
            ASSERT_NE(inst, nullptr);
            EXPECT_EQ(cim_propertyCount(inst), 12u);
            cim_freeInstance(inst);
            break;
        }
        EXPECT_EQ(inst, nullptr);
        EXPECT_EQ(cim_liveRecords(), before);
        ++failures;
    }
    EXPECT_GE(failures, 13); // the instance and each of its properties was made to fail
    EXPECT_EQ(captured(), std::vector<Entry>{});
    EXPECT_EQ(p.cp_getLastError(), nullptr);
    cim_freeObjectPath(op);
}

// ---- refused operations -----------------------------------------------------

struct Refusal {
    const char *entry;
    std::vector<Entry> entries;
    LastError error;
};

constexpr const char kEvents[] = "Events not currently supported for this provider";

Refusal notSupported(const std::string &op) {
    const std::string fn = op + "_Vellmar_UserHomeDirectory";
    return {entryCall(op).name, {debugEntry(fn, "Not Supported\n")},
            {5, op + " not Supported for Vellmar_UserHomeDirectory", fn}};
}

TEST(HomeDirRefused, EveryUnsupportedOperationRefusesInItsOwnWords) {
    const Refusal refusals[] = {
        notSupported("cp_enumInstanceNames"),
        notSupported("cp_enumInstances"),
        notSupported("cp_setProperty"),
        notSupported("cp_invokeMethod"),
        {"cp_execQuery",
         {debugEntry("cp_enumInstances_Vellmar_UserHomeDirectory", "Not Supported\n"),
          errorEntry("cp_execQuery", "'cp_enumInstances' failed.")},
         {5, "cp_enumInstances not Supported for Vellmar_UserHomeDirectory", "cp_enumInstances_Vellmar_UserHomeDirectory"}},
        {"cp_authorizeFilter", {}, {5, kEvents, "cp_authorizeFilter"}},
        {"cp_activateFilter", {}, {5, kEvents, "cp_activateFilter"}},
        {"cp_deactivateFilter", {}, {5, kEvents, "cp_deactivateFilter"}},
        {"cp_mustPoll", {}, {5, kEvents, "cp_mustPoll"}},
    };
    Provider p;
    CCIMObjectPath *op = makePath({{"Name", "/"}});
    PropertyPtr property(cim_createProperty("worldPerms", CIM_TYPE_STRING, "7", nullptr, 0));
    // No authorization is asked: a principal without any is refused alike.
    for (const char *principal : {"root", "nobody"}) {
        AsPrincipal as(principal);
        for (const auto &r : refusals) {
            SCOPED_TRACE(std::string(principal) + " " + r.entry);
            cim_captureStart();
            EXPECT_FALSE(callEntry(p, r.entry, {op, nullptr, nullptr, property.get()}));
            EXPECT_EQ(captured(), r.entries);
            EXPECT_EQ(takeLastError(p.cp_getLastError), r.error);
        }
    }
    cim_freeObjectPath(op);
}

} // namespace
