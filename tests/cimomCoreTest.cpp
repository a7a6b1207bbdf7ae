// What the object manager's front ends share, without a front end: the
// built-in class definition, held against the provider's property table and
// the command line's request properties, and the request checks both front
// ends make before a create or a modify reaches the provider, held against
// the provider's own reading of uids, groups, digits and paths.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "classDef.h"
#include "homeDirContract.h"
#include "instanceOptions.h"
#include "requestChecks.h"

namespace cimom {
namespace {

ClassDef builtIn() {
    std::string error;
    std::optional<ClassDef> def = parseMof(builtInClassText(), &error);
    EXPECT_TRUE(def) << error;
    return def ? *def : ClassDef{};
}

TEST(ClassDefinition, MatchesTheProviderTableThenTheTwoRequestProperties) {
    ClassDef def = builtIn();
    EXPECT_EQ(def.name, "Vellmar_UserHomeDirectory");
    ASSERT_EQ(def.properties.size(), contract::kPropertyCount + 2);
    for (size_t i = 0; i < contract::kPropertyCount; ++i) {
        SCOPED_TRACE(contract::propNames[i]);
        EXPECT_EQ(def.properties[i].name, contract::propNames[i]);
        EXPECT_EQ(def.properties[i].key, contract::propKey[i] == 1);
        EXPECT_EQ(def.properties[i].type == CimType::Boolean ? CIM_TYPE_BOOLEAN : CIM_TYPE_STRING, contract::propTypes[i]);
    }
    for (size_t i = contract::kPropertyCount; i < def.properties.size(); ++i) {
        EXPECT_FALSE(def.properties[i].key);
        EXPECT_EQ(def.properties[i].type, CimType::String);
    }
    EXPECT_EQ(def.properties[contract::kPropertyCount].name, "initFilePath");
    EXPECT_EQ(def.properties[contract::kPropertyCount + 1].name, "newPathName");
    EXPECT_NE(def.description.find("does not exist"), std::string::npos) << def.description;
    for (const auto &p : def.properties) EXPECT_FALSE(p.description.empty()) << p.name;
}

TEST(ClassDefinition, KeepsKeyAndDescriptionAndJoinsAdjacentTexts) {
    std::string error;
    std::optional<ClassDef> def =
        parseMof("[Abstract, Description(\"A \" \"class.\")] class A {\n"
                 "[Key, Description(\"The \\\"key\\\".\"), Override(k)] string k;\n boolean b; };",
                 &error);
    ASSERT_TRUE(def) << error;
    EXPECT_EQ(def->description, "A class.");
    EXPECT_TRUE(def->properties[0].key);
    EXPECT_EQ(def->properties[0].description, "The \"key\".");
    EXPECT_FALSE(def->properties[1].key);
    EXPECT_EQ(def->properties[1].description, "");
}

// With every option of create and modify given, the command line sends the
// class's properties, spelt as the class spells them, in its order.
TEST(ClassDefinition, NamesWhatTheCommandLineSendsInItsOrder) {
    InstanceOptions options;
    options.csName = "host";
    options.user = "root";
    options.uid = "0";
    options.group = "0";
    options.skel = "/skel";
    options.mode = "750";
    options.newPath = "/moved";
    std::vector<PropertyValue> sent = buildProperties(options, "/home/joe", {0, 0, std::nullopt});
    ClassDef def = builtIn();
    ASSERT_EQ(sent.size(), def.properties.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].name, def.properties[i].name);
}

TEST(ClassDefinition, RefusesWhatItCannotRead) {
    struct Case {
        const char *mof;
        const char *error;
    } cases[] = {
        {"class A { uint32 n; };", "line 1: unsupported type uint32"},
        {"class A {\n string a;\n string A; };", "line 3: property A declared twice"},
        {"class A { };", "the class declares no property"},
        {"class A { string a; }; class B { string b; };", "text after the class"},
        {"[Description(\"open) class A { string a; };", "expected a value"},
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(parseMof(c.mof, &error)) << c.mof;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.mof << " -> " << error;
    }
}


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
        // Paths are acted on trimmed: absolute then, or blank where that keeps
        // the default; white space at either end is refused, as the provider
        // would act on another text than the one sent.
        {"Name", " /home/x\t", Fault::spaced},
        {"Name", "/home/x\n", Fault::spaced},
        {"initFilePath", " ", std::nullopt},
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
