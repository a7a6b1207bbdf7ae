// What the object manager's front ends share, without a front end: the
// request checks both make before a create or a modify reaches the provider,
// held against the provider's own reading of uids, groups, digits and paths.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "requestChecks.h"

namespace cimom {
namespace {

// A create the provider carries out as asked: root's home, root's group.
std::vector<PropertyValue> soundCreate() {
    return {{"CSName", CIM_TYPE_STRING, "host"},        {"userName", CIM_TYPE_STRING, "root"},
            {"uid", CIM_TYPE_STRING, "0"},              {"primaryGroup", CIM_TYPE_STRING, "root"},
            {"Name", CIM_TYPE_STRING, "/home/x"},       {"initFiles", CIM_TYPE_BOOLEAN, "0"},
            {"autoMountHomeDir", CIM_TYPE_BOOLEAN, "0"}, {"homeDirForceModify", CIM_TYPE_BOOLEAN, "0"},
            {"homeDirAllowModifyServer", CIM_TYPE_BOOLEAN, "0"}, {"ownerPerms", CIM_TYPE_STRING, "7"},
            {"groupPerms", CIM_TYPE_STRING, "5"},       {"worldPerms", CIM_TYPE_STRING, "0"}};
}

std::vector<PropertyValue> with(std::vector<PropertyValue> props, const std::string &name,
                                std::optional<std::string> value) {
    for (PropertyValue &p : props) {
        if (p.name == name) p.value = std::move(value);
    }
    return props;
}

// Each row changes one property of the sound create; none: accepted.
TEST(RequestChecks, ReadEveryPropertyAsTheProviderDoes) {
    const struct {
        const char *property;
        std::optional<std::string> value;
        std::optional<Fault> fault;
    } cases[] = {
        // A uid: white space before it is passed over, and only the provider's four bytes.
        {"uid", " \t\n\r0", std::nullopt},
        {"uid", "\v0", Fault::notAUserId},
        {"uid", "\f0", Fault::notAUserId},
        {"uid", "0 ", Fault::notAUserId},
        {"uid", "0\t", Fault::notAUserId},
        {"uid", "0005", std::nullopt},
        {"uid", "+5", Fault::notAUserId},
        {"uid", "-1", Fault::notAUserId},
        {"uid", "0x5", Fault::notAUserId},
        {"uid", "", Fault::notAUserId},
        {"uid", "4294967295", Fault::notAUserId},
        {"uid", "99999999999999999999", Fault::notAUserId},
        {"uid", "4294967294", Fault::unknownUser},
        {"uid", "65534", std::nullopt},
        {"uid", std::nullopt, Fault::missing},
        // A group by name first, then by number, as the ownership walk looks it up.
        {"primaryGroup", "nogroup", std::nullopt},
        {"primaryGroup", "65534", std::nullopt},
        {"primaryGroup", "no-such-group", Fault::unknownGroup},
        {"primaryGroup", " root", Fault::unknownGroup},
        {"primaryGroup", "4294967295", Fault::unknownGroup},
        // A digit from 0 to 7, after the provider's white space.
        {"worldPerms", "07", std::nullopt},
        {"worldPerms", " 7", std::nullopt},
        {"worldPerms", "8", Fault::notADigit},
        {"worldPerms", "-1", Fault::notADigit},
        {"worldPerms", "7 ", Fault::notADigit},
        {"worldPerms", "\v7", Fault::notADigit},
        {"worldPerms", "", Fault::notADigit},
        {"worldPerms", std::nullopt, std::nullopt},
        // Paths are acted on trimmed: absolute then, or blank where that keeps the default.
        {"Name", " /home/x\t", std::nullopt},
        {"Name", "home/x", Fault::notAbsolute},
        {"Name", "\v/home/x", Fault::notAbsolute},
        {"Name", " ", Fault::notAbsolute},
        {"Name", std::nullopt, Fault::missing},
        {"CSName", std::nullopt, Fault::missing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.property) + "=" + c.value.value_or("(none)"));
        std::optional<RequestFault> fault = checkRequest(Operation::createInstance, with(soundCreate(), c.property, c.value));
        ASSERT_EQ(fault.has_value(), c.fault.has_value()) << (fault ? fault->reason() : "");
        if (!fault) continue;
        EXPECT_EQ(fault->fault, *c.fault);
        EXPECT_EQ(fault->property, c.property);
        EXPECT_EQ(fault->providerRefuses(), *c.fault == Fault::missing || *c.fault == Fault::notAUserId ||
                                                *c.fault == Fault::notADigit);
    }
}

// The first fault in the provider's reading order is the one named; a
// modify reads newPathName too, a create never does.
TEST(RequestChecks, NameTheFirstFaultInTheProvidersOrder) {
    auto props = with(with(soundCreate(), "worldPerms", "9"), "uid", "joe");
    std::optional<RequestFault> fault = checkRequest(Operation::createInstance, props);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->property, "uid");
    EXPECT_EQ(fault->reason(), "the provider refuses uid 'joe', not a user id");

    props = soundCreate();
    props.push_back({"NEWPATHNAME", CIM_TYPE_STRING, "relative"});
    EXPECT_FALSE(checkRequest(Operation::createInstance, props));
    fault = checkRequest(Operation::setInstance, props);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->fault, Fault::notAbsolute);
    props.back().value = " \t";
    EXPECT_FALSE(checkRequest(Operation::setInstance, props));

    // Names in any case, the first of a name counting.
    props = soundCreate();
    props.insert(props.begin(), {"UID", CIM_TYPE_STRING, "bad"});
    fault = checkRequest(Operation::createInstance, props);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->fault, Fault::notAUserId);
}

} // namespace
} // namespace cimom
