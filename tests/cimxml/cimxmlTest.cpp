// cimxmlTest.cpp: the front end's pieces without a network: request reading, answer writing, the status codes,
// the class operations, Basic credentials, the login throttle and the
// settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "addressKey.h"
#include "audit.h"
#include "auth.h"
#include "cimRequest.h"
#include "cimResponse.h"
#include "classDef.h"
#include "helloWatch.h"
#include "http.h"
#include "operations.h"
#include "server.h"
#include "testSupport.h"
#include "xmlText.h"

namespace cimxml {
namespace {

// Returns a reference to the one class definition cimom holds. Tests that need it as a context or
// to write an instance copy it into a local `def` first.
const ClassDef &builtIn() { return cimom::builtInClass(); }

// Wraps `params` in a complete request whose message ID is 42 and whose namespace reads back as
// root/cimv2. `head` replaces just the CIM start tag, so a case can give other CIM or DTD
// versions. Nothing is escaped, because many cases pass raw or broken markup on purpose. Other
// tests edit the result by searching for literal pieces such as `encoding="utf-8"`,
// `PROTOCOLVERSION="1.0"` and `</IMETHODCALL>`, so a change of wording here has to be carried over
// to them.
std::string request(const std::string &method, const std::string &params,
                    const std::string &head = "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>" + head +
           "<MESSAGE ID=\"42\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"" + method +
           "\"><LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"cimv2\"/></LOCALNAMESPACEPATH>" +
           params + "</IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

// Two keys, in an order the tests rely on: keys[1] is the Name. Its text holds a bare `&` and a
// bare `<`, which strict XML refuses, so each test that parses this also goes through the repair
// of value texts. Several tests look for that path and replace exactly its 15 characters; a path
// of another length needs those counts changed too.
const char kInstanceName[] =
    "<IPARAMVALUE NAME=\"InstanceName\"><INSTANCENAME CLASSNAME=\"Vellmar_UserHomeDirectory\">"
    "<KEYBINDING NAME=\"CSName\"><KEYVALUE VALUETYPE=\"string\">h</KEYVALUE></KEYBINDING>"
    "<KEYBINDING NAME=\"Name\"><KEYVALUE VALUETYPE=\"string\">/home/a & b < c</KEYVALUE></KEYBINDING>"
    "</INSTANCENAME></IPARAMVALUE>";

// Runs one request through the whole reader and checks each field it fills, then reads a second
// body into the same CimCall, now with a property list.
TEST(CimRequest, ReadsAnInstanceNameWhoseTextsTheClientLeftUnescaped) {
    CimCall call;
    ASSERT_EQ(parseCimCall(request("GetInstance", kInstanceName), &call), RequestFault::None);
    EXPECT_EQ(call.messageId, "42");
    EXPECT_EQ(call.method, "GetInstance");
    EXPECT_EQ(call.nameSpace, "root/cimv2");
    EXPECT_EQ(call.className, "Vellmar_UserHomeDirectory");
    // The ASSERTs come before the uses that depend on them: if the name were absent or had fewer
    // keys, the test would end here instead of reading keys[1] out of bounds.
    ASSERT_TRUE(call.instanceName);
    ASSERT_EQ(call.instanceName->keys.size(), 2u);
    EXPECT_EQ(call.instanceName->keys[1].value, "/home/a & b < c");
    EXPECT_FALSE(call.propertyList);

    // Appended after the InstanceName parameter. A call without this parameter leaves propertyList
    // unset, which is different from a list that is present but empty: GetClass answers the first
    // with all properties and the second with none.
    const char list[] = "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY><VALUE>Name</VALUE><VALUE>ownerPerms"
                        "</VALUE></VALUE.ARRAY></IPARAMVALUE>";
    ASSERT_EQ(parseCimCall(request("GetInstance", std::string(kInstanceName) + list), &call), RequestFault::None);
    // The list keeps the client's order and spelling. Matching the names against the class comes
    // later, when the instance is written.
    EXPECT_EQ(call.propertyList, (std::vector<std::string>{"Name", "ownerPerms"}));
}

// Only a bare '&' or '<' that cannot start markup is escaped; whatever
// can is left for the parser, so a value reads as XML reads it.
TEST(CimRequest, EscapesOnlyWhatCannotStartMarkup) {
    // Each body goes in and `repaired` must come out; where both are the same, the text must pass
    // untouched. `&#;`, `&#x;` and `&;` name nothing, and `a&b` has no semicolon, so they are
    // escaped, while `&x;` has the form of a reference and stays. `<1` is escaped because no XML
    // name starts with a digit. Text inside `<A>` or after an empty `<VALUE/>` is no value text
    // and is left alone. The quoted `>` in an attribute does not end the start tag, and an
    // unclosed value is still repaired up to the end.
    struct Case {
        const char *body, *repaired;
    } cases[] = {
        {"<VALUE>&amp;&#38;&#x26;&lt;&x;</VALUE>", "<VALUE>&amp;&#38;&#x26;&lt;&x;</VALUE>"},
        {"<VALUE>&#;&#x;&;& a&b</VALUE>", "<VALUE>&amp;#;&amp;#x;&amp;;&amp; a&amp;b</VALUE>"},
        {"<VALUE>a < b <1 <</VALUE>", "<VALUE>a &lt; b &lt;1 &lt;</VALUE>"},
        {"<VALUE><![CDATA[a<b&c]]></VALUE>", "<VALUE><![CDATA[a<b&c]]></VALUE>"},
        {"<KEYVALUE T='>'>a<!-- c & d -->b<?pi x & y?></KEYVALUE>", "<KEYVALUE T='>'>a<!-- c & d -->b<?pi x & y?></KEYVALUE>"},
        {"<A>& <</A><VALUE/>& <", "<A>& <</A><VALUE/>& <"},
        {"<VALUE>never closed &", "<VALUE>never closed &amp;"},
        {"<KEYVALUE", "<KEYVALUE"},
    };
    for (const auto &c : cases) EXPECT_EQ(escapeBareValueText(c.body), c.repaired) << c.body;
}

// Comments and processing instructions inside a value are not part of it;
// an element inside one makes no value at all.
TEST(CimRequest, ReadsValuesAsXmlReadsThem) {
    // `read` counts only where the fault is None. A comment or processing instruction drops out
    // and the text on both sides joins up, so `/home/a<?pi x?>b` reads as /home/ab. An element in
    // the value is well formed but not allowed there, hence NotValid. An unclosed comment swallows
    // the rest of the document, hence NotWellFormed.
    struct Case {
        const char *value;
        RequestFault fault;
        const char *read;
    } cases[] = {
        {"/home/a<!-- c -->", RequestFault::None, "/home/a"},
        {"/home/a<?pi x?>b", RequestFault::None, "/home/ab"},
        {"/home/<![CDATA[<a>]]>", RequestFault::None, "/home/<a>"},
        {"/home/a<b/>c", RequestFault::NotValid, ""},
        {"/home/a<!-- never closed", RequestFault::NotWellFormed, ""},
    };
    for (const auto &c : cases) {
        CimCall call;
        std::string body = request("GetInstance", kInstanceName);
        // 15 is the length of the path being replaced, so the rest of the request stays as it was
        // and the case's value alone decides the outcome.
        body.replace(body.find("/home/a & b < c"), 15, c.value);
        ASSERT_EQ(parseCimCall(body, &call), c.fault) << c.value;
        if (c.fault == RequestFault::None) {
            EXPECT_EQ(call.instanceName->keys[1].value, c.read);
        }
    }
}

// text with the first `what` replaced by `by`.
std::string with(std::string text, const std::string &what, const std::string &by) {
    size_t at = text.find(what);
    // A plain EXPECT, since gtest's ASSERT macros return without a value and so cannot be used in
    // a function that returns a string. If the piece is not found, the test is marked as failed
    // and the text comes back unedited, so a row whose edit did not apply cannot pass unnoticed.
    EXPECT_NE(at, std::string::npos) << what;
    return at == std::string::npos ? text : text.replace(at, what.size(), by);
}

// Checks that each kind of bad body gets its own fault, since the caller answers by that fault.
// Most rows make one edit to a request that reads without fault, so the edit alone explains the
// result.
TEST(CimRequest, NamesWhatIsWrongWithABody) {
    // The good request most rows start from. The same request with small harmless edits appears
    // again in the last three rows, which must give None.
    const std::string get = request("GetInstance", kInstanceName);
    const std::string multi = "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" "
                              "PROTOCOLVERSION=\"1.0\"><MULTIREQ></MULTIREQ></MESSAGE></CIM>";
    // NotWellFormed covers what is no XML document at all: truncated text, content after the root,
    // a second root, byte sequences that are not UTF-8, forbidden characters even when written as
    // references, another declared encoding, and a blank before the XML declaration, which must
    // come first. A byte order mark in front is accepted. NotValid covers sound XML of the wrong
    // structure. PROTOCOLVERSION 1.4 passes and 2.0 does not, so the minor number is not held
    // against a client; leaving the attribute out is NotValid, not an unsupported version.
    struct Case {
        // A std::string and not a char pointer, because one row carries a NUL byte, at which a C
        // string would end.
        std::string body;
        RequestFault fault;
    } cases[] = {
        {"", RequestFault::NotWellFormed},
        {"<CIM><MESSAGE", RequestFault::NotWellFormed},
        {"<?xml version=\"1.0\"?><NOTCIM/>", RequestFault::NotValid},
        {request("GetInstance", kInstanceName, "<CIM CIMVERSION=\"3.0\" DTDVERSION=\"2.0\">"),
         RequestFault::UnsupportedCimVersion},
        {request("GetInstance", kInstanceName, "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"1.1\">"),
         RequestFault::UnsupportedDtdVersion},
        {multi, RequestFault::MultipleRequests},
        {request("GetInstance", "<IPARAMVALUE NAME=\"InstanceName\"><INSTANCENAME/></IPARAMVALUE>"),
         RequestFault::NotValid},
        {request("GetClass", "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME/></IPARAMVALUE>"), RequestFault::NotValid},
        {get + "<CIM></CIM>", RequestFault::NotWellFormed},
        {get + "text", RequestFault::NotWellFormed},
        {"<CIM/>" + get.substr(get.find("<CIM ")), RequestFault::NotWellFormed},
        {with(get, "/home/a & b < c", "\xC3\x28"), RequestFault::NotWellFormed},
        {with(get, "/home/a & b < c", "\xC0\xAF"), RequestFault::NotWellFormed},
        {with(get, "/home/a & b < c", "\xED\xA0\x80"), RequestFault::NotWellFormed},
        {with(get, "/home/a & b < c", "&#1;"), RequestFault::NotWellFormed},
        {with(get, "/home/a & b < c", "&#xD800;"), RequestFault::NotWellFormed},
        {with(get, "/home/a & b < c", std::string("a\0b", 3)), RequestFault::NotWellFormed},
        {with(get, "encoding=\"utf-8\"", "encoding=\"iso-8859-1\""), RequestFault::NotWellFormed},
        {" " + get, RequestFault::NotWellFormed},
        {with(get, "PROTOCOLVERSION=\"1.0\"", "PROTOCOLVERSION=\"2.0\""), RequestFault::UnsupportedProtocolVersion},
        {with(get, "PROTOCOLVERSION=\"1.0\"", ""), RequestFault::NotValid},
        {with(get, "</MESSAGE>", "</MESSAGE><MESSAGE ID=\"2\" PROTOCOLVERSION=\"1.0\"></MESSAGE>"),
         RequestFault::NotValid},
        {with(get, "</IMETHODCALL>", "</IMETHODCALL><IMETHODCALL NAME=\"GetClass\"></IMETHODCALL>"),
         RequestFault::NotValid},
        {with(with(get, "<SIMPLEREQ>", "<SIMPLERSP>"), "</SIMPLEREQ>", "</SIMPLERSP>"), RequestFault::NotValid},
        {with(get, "<IPARAMVALUE", "<EXTRA></EXTRA><IPARAMVALUE"), RequestFault::NotValid},
        {"\xEF\xBB\xBF" + get, RequestFault::None},
        {with(get, "PROTOCOLVERSION=\"1.0\"", "PROTOCOLVERSION=\"1.4\""), RequestFault::None},
        {with(get, "/home/a & b < c", "/home/\xC3\xA9l\xC3\xA8ve \xF0\x9F\x8F\xA0"), RequestFault::None},
    };
    for (const auto &c : cases) {
        // A fresh CimCall for each row, so nothing read from an earlier body can influence the
        // next. The EXPECT lets the remaining rows run after a failure.
        CimCall call;
        EXPECT_EQ(parseCimCall(c.body, &call), c.fault) << c.body;
    }
}

// Nests 300000 elements, about 2.1 MB of tags. Code that called itself once for each level, in
// reading the tree or in freeing it, would be likely to run out of stack and crash the test. The
// tree is well formed but `<V>` has no place in a method call, so the expected answer is NotValid.
TEST(CimRequest, TakesATreeAsDeepAsTheBodyAllowsWithoutRecursing) {
    std::string deep;
    for (int i = 0; i < 300000; ++i) deep += "<V>";
    for (int i = 0; i < 300000; ++i) deep += "</V>";
    CimCall call;
    EXPECT_EQ(parseCimCall(request("GetInstance", kInstanceName + deep), &call), RequestFault::NotValid);
}

TEST(CimRequest, NeverExpandsAnEntityTheClientDeclares) {
    std::string body = request("GetInstance", kInstanceName);
    // A DOCTYPE may stand only between the XML declaration and the root element, so it goes in
    // just before the first `<CIM`.
    body.insert(body.find("<CIM"), "<!DOCTYPE CIM [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>");
    body.replace(body.find("/home/a & b < c"), 15, "&x;");
    CimCall call;
    ASSERT_EQ(parseCimCall(body, &call), RequestFault::None);
    // The reference comes back as the three characters the client wrote. The body is not refused,
    // and neither the entity's declaration nor the file it names has any effect on the value.
    EXPECT_EQ(call.instanceName->keys[1].value, "&x;");
}

// Pins down how many replacement characters come out. Bytes that form no valid UTF-8 are replaced
// one by one, so the two-byte overlong form gives two and the four-byte form past the end gives
// four. U+FFFE is properly encoded but not an XML character, so its three bytes give one. Tab, CR
// and LF are the control characters that stay.
TEST(XmlText, KeepsXmlCharactersAndReplacesEverythingElse) {
    const char kReplacement[] = "\xEF\xBF\xBD";
    // Strings with a length, because one input contains a NUL. In the `"a\xFF" "b"` row the
    // literal is split on purpose: b is a hex digit, and written together it would be read as part
    // of the escape.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain /home/joe\t\r\n", "plain /home/joe\t\r\n"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8F\xA0", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8F\xA0"},
        {"a\xFF" "b", std::string("a") + kReplacement + "b"},
        {"\xC3", kReplacement},                                   // cut short
        {"\xC0\xAF", std::string(kReplacement) + kReplacement},   // overlong '/'
        {"\xED\xA0\x80", std::string(kReplacement) + kReplacement + kReplacement}, // a surrogate
        {"\xF4\x90\x80\x80", std::string(kReplacement) + kReplacement + kReplacement + kReplacement}, // past U+10FFFF
        {std::string("\x01\0\x1F", 3), std::string(kReplacement) + kReplacement + kReplacement},
        {"\xEF\xBF\xBE", kReplacement}, // U+FFFE
    };
    // Ties the two functions together: isXmlText must say yes exactly when xmlText would change
    // nothing, and the output of xmlText must itself pass, so cleaning a text twice gives the same
    // as cleaning it once.
    for (const auto &c : cases) {
        EXPECT_EQ(xmlText(c.in), c.out) << c.in;
        EXPECT_EQ(isXmlText(c.in), c.in == c.out) << c.in;
        EXPECT_TRUE(isXmlText(xmlText(c.in))) << c.in;
    }
}

// Goes through the forms an answer can take: a full instance, one cut down by a property list, a
// method that returns nothing, and an error. The strings compared are exact, since clients parse
// this text.
TEST(CimResponse, WritesOpenAndCloseTagsAndEscapesEveryText) {
    ClassDef def = builtIn();
    Response response("7\"<", "GetInstance", true);
    // The properties are given as names and texts; the class definition supplies the types. That
    // is how "0" and "1" become FALSE and TRUE for the boolean properties, while a string property
    // keeps its text.
    appendInstance(response.returnValue(), def,
                   {{"Name", "/home/a&b<c>\"d"}, {"initFiles", "0"}, {"autoMountHomeDir", "1"}, {"userName", ""}});
    std::string text = response.text();
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>")) << text;
    // Empty elements must be written as an open and a close tag. The search is reliable because
    // `>` in an element's text is escaped, so no value can produce `/>` by itself.
    EXPECT_EQ(text.find("/>"), std::string::npos) << text;
    // Escaping depends on the place. In an attribute the quote and `<` are escaped but `>` is not,
    // as the error description below shows; in element text `>` is escaped and the quote is left.
    EXPECT_NE(text.find("<MESSAGE ID=\"7&quot;&lt;\""), std::string::npos) << text;
    EXPECT_NE(text.find("<VALUE>/home/a&amp;b&lt;c&gt;\"d</VALUE>"), std::string::npos) << text;
    EXPECT_NE(text.find("NAME=\"initFiles\" TYPE=\"boolean\"><VALUE>FALSE</VALUE>"), std::string::npos);
    EXPECT_NE(text.find("NAME=\"autoMountHomeDir\" TYPE=\"boolean\"><VALUE>TRUE</VALUE>"), std::string::npos);
    // userName was given as an empty text, so it gets an empty VALUE. A property that was not
    // given has no VALUE element at all, and a client reads that as NULL and not as "".
    EXPECT_NE(text.find("NAME=\"userName\" TYPE=\"string\"><VALUE></VALUE>"), std::string::npos);
    // Properties the provider did not fill travel without a value.
    EXPECT_NE(text.find("NAME=\"newPathName\" TYPE=\"string\"></PROPERTY>"), std::string::npos);
    EXPECT_NE(text.find("NAME=\"CSName\" TYPE=\"string\"></PROPERTY>"), std::string::npos);

    Response some("1", "GetInstance", true);
    // The list is out of order, in another case and has a name the class lacks. The answer must
    // follow the class's order and spelling, so Name comes before ownerPerms, and must skip the
    // unknown name without an error. groupPerms is filled but not asked for, so it must not
    // appear.
    const std::vector<std::string> only = {"ownerperms", "Name", "noSuchProperty"};
    appendInstance(some.returnValue(), def, {{"Name", "/h"}, {"ownerPerms", "7"}, {"groupPerms", "5"}}, &only);
    EXPECT_NE(some.text().find("<INSTANCE CLASSNAME=\"Vellmar_UserHomeDirectory\"><PROPERTY NAME=\"Name\" "
                               "TYPE=\"string\"><VALUE>/h</VALUE></PROPERTY><PROPERTY NAME=\"ownerPerms\" "
                               "TYPE=\"string\"><VALUE>7</VALUE></PROPERTY></INSTANCE>"),
              std::string::npos)
        << some.text();

    // In an attribute a tab or line end is a reference, or a reader would read a space.
    EXPECT_NE(Response("a\tb\n", "GetInstance", true).text().find("<MESSAGE ID=\"a&#09;b&#10;\""),
              std::string::npos);

    // returnValue() is not called here, so the response element stays empty: a method without a
    // result must not carry an empty IRETURNVALUE.
    Response empty("1", "DeleteInstance", true);
    EXPECT_NE(empty.text().find("<IMETHODRESPONSE NAME=\"DeleteInstance\"></IMETHODRESPONSE>"), std::string::npos);
    Response failed("1", "GetInstance", true);
    // Starts a return value before the error to check that error() discards it. The expected text
    // has ERROR directly inside IMETHODRESPONSE, so a failure found midway through building an
    // answer leaves no half result behind.
    failed.returnValue();
    failed.error(CIM_ERR_ACCESS_DENIED, "no <way>");
    EXPECT_NE(failed.text().find("<IMETHODRESPONSE NAME=\"GetInstance\"><ERROR CODE=\"2\" "
                                 "DESCRIPTION=\"no &lt;way>\"></ERROR></IMETHODRESPONSE>"),
              std::string::npos)
        << failed.text();
}

// The status is found in two steps: cimStatusForFailure turns the provider's code and text into a
// CIM status, and answerableStatus then narrows it to what the called method may answer.
TEST(CimStatus, FollowsTheProviderFailureThenTheMethodsList) {
    // The code alone does not decide. Code 1 gives ALREADY_EXISTS for an existing directory path
    // but INVALID_PARAMETER for an existing destination path or an important directory. The
    // important directory text gives the same status under code 10. A code and text that match
    // nothing, such as 99 with an empty text, end as FAILED.
    struct Failure {
        int code;
        const char *text;
        int status;
    } failures[] = {
        {1, "Directory path already exists", CIM_ERR_ALREADY_EXISTS},
        {1, "Destination path already exists (path written to log file)", CIM_ERR_INVALID_PARAMETER},
        {1, "Attempting to delete an important directory", CIM_ERR_INVALID_PARAMETER},
        {0, "Failed to make directory", CIM_ERR_FAILED},
        {2, "Class Not Found", CIM_ERR_INVALID_CLASS},
        {3, "Out of memory", CIM_ERR_FAILED},
        {5, "cp_enumInstances not Supported for Vellmar_UserHomeDirectory", CIM_ERR_NOT_SUPPORTED},
        {10, "Attempting to delete an important directory", CIM_ERR_INVALID_PARAMETER},
        {99, "", CIM_ERR_FAILED},
    };
    for (const auto &f : failures) EXPECT_EQ(cimStatusForFailure(f.code, f.text), f.status) << f.code << f.text;

    // A status in the method's list passes unchanged. For CreateInstance, the two property errors
    // turn into INVALID_PARAMETER, which still tells the client its input was at fault; other
    // statuses outside the list become FAILED. GetProperty may answer NO_SUCH_PROPERTY, so there
    // it stays. An unknown method keeps NOT_SUPPORTED but no other status tried here, and the
    // extrinsic call, with `intrinsic` false, keeps its status.
    struct Answer {
        const char *method;
        bool intrinsic;
        int status, answered;
    } answers[] = {
        {"CreateInstance", true, CIM_ERR_ALREADY_EXISTS, CIM_ERR_ALREADY_EXISTS},
        {"CreateInstance", true, CIM_ERR_NO_SUCH_PROPERTY, CIM_ERR_INVALID_PARAMETER},
        {"CreateInstance", true, CIM_ERR_TYPE_MISMATCH, CIM_ERR_INVALID_PARAMETER},
        {"CreateInstance", true, CIM_ERR_NOT_FOUND, CIM_ERR_FAILED},
        {"ModifyInstance", true, CIM_ERR_ALREADY_EXISTS, CIM_ERR_FAILED},
        {"DeleteInstance", true, CIM_ERR_NOT_FOUND, CIM_ERR_NOT_FOUND},
        {"GetInstance", true, CIM_ERR_NOT_SUPPORTED, CIM_ERR_FAILED},
        {"GetClass", true, CIM_ERR_INVALID_CLASS, CIM_ERR_FAILED},
        {"GetProperty", true, CIM_ERR_NO_SUCH_PROPERTY, CIM_ERR_NO_SUCH_PROPERTY},
        {"SetProperty", true, CIM_ERR_TYPE_MISMATCH, CIM_ERR_TYPE_MISMATCH},
        {"EnumerateClassNames", true, CIM_ERR_INVALID_CLASS, CIM_ERR_INVALID_CLASS},
        {"Reboot", false, CIM_ERR_NOT_SUPPORTED, CIM_ERR_NOT_SUPPORTED},
        {"Frobnicate", true, CIM_ERR_NOT_SUPPORTED, CIM_ERR_NOT_SUPPORTED},
        {"Frobnicate", true, CIM_ERR_INVALID_PARAMETER, CIM_ERR_FAILED},
    };
    for (const auto &a : answers)
        EXPECT_EQ(answerableStatus(a.method, a.intrinsic, a.status), a.answered) << a.method << " " << a.status;
}

// A body of any shape costs a bounded multiple of a plain one of its size:
// no part of reading and checking a request looks at its bytes or its names
// more than a bounded number of times. Thousands of names cost more than one
// long value (up to about 10 times, each name an allocation), while the
// quadratic scans once made such bodies cost a hundred times a plain one;
// the bound lies between, with room for a loaded machine.
TEST(CimRequest, CostsAboutTheSameForAMebibyteOfAnyShape) {
    ClassDef def = builtIn();
    // No entry points are filled in and no provider is set up, so what gets timed is the reading
    // and checking of requests.
    cimom::ProviderEntryPoints none;
    const std::string ns = "root/cimv2";
    OperationContext ctx{none, def, ns};
    constexpr size_t kSize = 1 << 20;
    // Repeats whole pieces until the size is reached, so the result can exceed a mebibyte by less
    // than one piece and no piece is cut in the middle.
    auto repeated = [](const std::string &piece) {
        std::string out;
        while (out.size() < kSize) out += piece;
        return out;
    };
    auto instanceName = [](const std::string &className, const std::string &bindings) {
        return "<IPARAMVALUE NAME=\"InstanceName\"><INSTANCENAME CLASSNAME=\"" + className + "\">" + bindings +
               "</INSTANCENAME></IPARAMVALUE>";
    };
    // Each piece carries its own number, so no two names are equal and a lookup among them cannot
    // stop early on a repeat. A property piece takes some 61 to 65 bytes, which makes about 16,000
    // names in the body.
    std::string distinct, keys;
    for (int i = 0; distinct.size() < kSize; ++i)
        distinct += "<PROPERTY NAME=\"p" + std::to_string(i) + "\" TYPE=\"string\"><VALUE>v</VALUE></PROPERTY>";
    for (int i = 0; keys.size() < kSize; ++i)
        keys += "<KEYBINDING NAME=\"k" + std::to_string(i) + "\"><KEYVALUE VALUETYPE=\"string\">v</KEYVALUE></KEYBINDING>";
    std::string key = "<KEYBINDING NAME=\"Name\"><KEYVALUE VALUETYPE=\"string\">/v</KEYVALUE></KEYBINDING>";
    // The plain value has to stay the first row, because the loop below takes the first time it
    // measures as the yardstick for the rest.
    struct Shape {
        const char *what;
        std::string method, body;
    } shapes[] = {
        {"a plain value", "GetInstance",
         instanceName("Vellmar_UserHomeDirectory", "<KEYBINDING NAME=\"Name\"><KEYVALUE>/" + repeated("a") +
                                                       "</KEYVALUE></KEYBINDING>")},
        {"openings of values never closed", "GetInstance", repeated("<KEYVALUE ")},
        {"bare ampersands and openings", "GetInstance",
         instanceName("Vellmar_UserHomeDirectory", "<KEYBINDING NAME=\"Name\"><KEYVALUE>/" + repeated("& <! <? <a ") +
                                                       "</KEYVALUE></KEYBINDING>")},
        {"comments never closed", "GetInstance", "<VALUE>" + repeated("<!-- ")},
        {"distinct properties of another class", "CreateInstance",
         "<IPARAMVALUE NAME=\"NewInstance\"><INSTANCE CLASSNAME=\"CIM_Other\">" + distinct + "</INSTANCE></IPARAMVALUE>"},
        {"distinct keys of another class", "GetInstance", instanceName("CIM_Other", keys)},
        {"one key given again and again", "GetInstance", instanceName("Vellmar_UserHomeDirectory", repeated(key))},
    };
    // Zero means not measured yet; the first shape sets it.
    double plain = 0;
    for (const auto &shape : shapes) {
        std::string body = request(shape.method, shape.body);
        // The fastest of a few runs: a loaded machine only ever adds time.
        double ms = 0;
        for (int i = 0; i < 5; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            CimCall call;
            // A body the reader refuses is timed for reading alone, one it accepts also for the
            // checks in runOperation. The answer is dropped on purpose, since this test is about
            // time and not about statuses.
            if (parseCimCall(body, &call) == RequestFault::None) (void)runOperation(ctx, call);
            double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            // The first run has to set the minimum, because `ms` starts at 0 and min() would
            // otherwise stay there.
            ms = i == 0 ? took : std::min(ms, took);
        }
        if (plain == 0) plain = ms;
        std::printf("request cost: 1 MiB of %s: %.2f ms, %.1f times a plain value\n", shape.what, ms, ms / plain);
        // With a plain value at 2 ms the limit is 30 * 2 + 5 = 65 ms. The fixed 5 ms matter when
        // the plain run is very short: at 0.1 ms the factor alone would allow just 3 ms, which
        // timer and scheduler noise could use up.
        EXPECT_LT(ms, 30 * plain + 5) << shape.what;
    }
}

// The class operations answer from the definition alone: no provider call.
TEST(ClassOperations, AnswerTheOneClassAsEachFlagAsks) {
    ClassDef def = builtIn();
    cimom::ProviderEntryPoints none;
    const std::string ns = "root/cimv2";
    OperationContext ctx{none, def, ns};
    const std::string className =
        "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"Vellmar_UserHomeDirectory\"/></IPARAMVALUE>";
    // Builds a parameter with a single VALUE. The value goes in as given, so a case can also send
    // a flag that is no boolean.
    auto param = [](const char *name, const char *value) {
        return std::string("<IPARAMVALUE NAME=\"") + name + "\"><VALUE>" + value + "</VALUE></IPARAMVALUE>";
    };
    // Left without its closing part, so the search matches whatever other attributes the qualifier
    // is written with.
    const std::string keyQualifier = "<QUALIFIER NAME=\"Key\"";
    const std::string forceModify = "homeDirForceModify and homeDirAllowModifyServer TRUE";
    // `present` and `absent` are plain substrings of the answer, so an absent "QUALIFIER" rules
    // out start and end tags alike. The rows fix the defaults: qualifiers are included, class
    // origins are not. Flags take TRUE or FALSE in either case, and "yes" or "1" is refused even
    // for a flag the method ignores. An empty property list gives a class without properties.
    // Asking below the one class is no error and returns an empty list, while an unknown class
    // gives error 6 from GetClass and 5 from EnumerateClassNames.
    struct Case {
        const char *what;
        std::string method, params;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"GetClass with the defaults", "GetClass", className,
         {keyQualifier, forceModify, "<QUALIFIER NAME=\"Description\" TYPE=\"string\" TRANSLATABLE=\"true\">",
          "<PROPERTY NAME=\"newPathName\" TYPE=\"string\"><QUALIFIER"},
         {"CLASSORIGIN"}},
        {"GetClass without qualifiers, with class origins", "GetClass",
         className + param("IncludeQualifiers", "false") + param("IncludeClassOrigin", "TRUE") +
             param("LocalOnly", "FALSE"),
         {"<PROPERTY NAME=\"CSName\" TYPE=\"string\" CLASSORIGIN=\"Vellmar_UserHomeDirectory\"></PROPERTY>"},
         {"QUALIFIER"}},
        {"GetClass with a property list", "GetClass",
         className + "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY><VALUE>name</VALUE><VALUE>nonesuch</VALUE>"
                     "</VALUE.ARRAY></IPARAMVALUE>",
         {"<PROPERTY NAME=\"Name\"", forceModify}, {"NAME=\"CSName\"", "NAME=\"nonesuch\""}},
        {"GetClass with an empty property list", "GetClass",
         className + "<IPARAMVALUE NAME=\"PropertyList\"><VALUE.ARRAY></VALUE.ARRAY></IPARAMVALUE>",
         {"<CLASS NAME=\"Vellmar_UserHomeDirectory\">"}, {"<PROPERTY"}},
        {"GetClass of another class", "GetClass",
         "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"CIM_Other\"/></IPARAMVALUE>", {"<ERROR CODE=\"6\""}, {}},
        {"GetClass with a flag that is no boolean", "GetClass", className + param("LocalOnly", "yes"),
         {"<ERROR CODE=\"4\" DESCRIPTION=\"LocalOnly takes TRUE or FALSE\""}, {}},
        {"GetClass with a parameter it does not take", "GetClass", className + param("DeepInheritance", "TRUE"),
         {"<ERROR CODE=\"4\" DESCRIPTION=\"GetClass takes no parameter DeepInheritance\""}, {}},
        {"GetInstance with a flag it ignores that is no boolean", "GetInstance",
         std::string(kInstanceName) + param("LocalOnly", "1"),
         {"<ERROR CODE=\"4\" DESCRIPTION=\"LocalOnly takes TRUE or FALSE\""}, {}},
        {"GetClass with a parameter twice", "GetClass", className + className,
         {"<ERROR CODE=\"4\" DESCRIPTION=\"Parameter ClassName is given twice\""}, {}},
        {"EnumerateClassNames from the top", "EnumerateClassNames", param("DeepInheritance", "TRUE"),
         {"<IRETURNVALUE><CLASSNAME NAME=\"Vellmar_UserHomeDirectory\"></CLASSNAME></IRETURNVALUE>"}, {}},
        {"EnumerateClassNames, shallow", "EnumerateClassNames", "",
         {"<IRETURNVALUE><CLASSNAME NAME=\"Vellmar_UserHomeDirectory\"></CLASSNAME></IRETURNVALUE>"}, {}},
        {"EnumerateClassNames below the class: no subclasses", "EnumerateClassNames",
         className + param("DeepInheritance", "TRUE"), {"<IRETURNVALUE></IRETURNVALUE>"}, {"CLASSNAME"}},
        {"EnumerateClassNames with a NULL class name", "EnumerateClassNames",
         "<IPARAMVALUE NAME=\"ClassName\"></IPARAMVALUE>", {"<CLASSNAME NAME=\"Vellmar_UserHomeDirectory\">"}, {}},
        {"EnumerateClassNames below an unknown class", "EnumerateClassNames",
         "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"CIM_Other\"/></IPARAMVALUE>", {"<ERROR CODE=\"5\""}, {}},
        {"EnumerateClasses as a client asks", "EnumerateClasses",
         param("DeepInheritance", "TRUE") + param("LocalOnly", "FALSE") + param("IncludeQualifiers", "FALSE") +
             param("IncludeClassOrigin", "TRUE"),
         {"<IRETURNVALUE><CLASS NAME=\"Vellmar_UserHomeDirectory\"><PROPERTY NAME=\"CSName\" TYPE=\"string\" "
          "CLASSORIGIN=\"Vellmar_UserHomeDirectory\"></PROPERTY>"},
         {"QUALIFIER"}},
        {"EnumerateClasses with the defaults", "EnumerateClasses", "", {keyQualifier, forceModify}, {"CLASSORIGIN"}},
        {"EnumerateClasses below the class", "EnumerateClasses", className, {"<IRETURNVALUE></IRETURNVALUE>"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CimCall call;
        // Reading must succeed in each case, including the wrong parameters: a bad flag, an
        // unknown parameter or one given twice is found by runOperation, which answers with a CIM
        // error instead of a request fault.
        ASSERT_EQ(parseCimCall(request(c.method, c.params), &call), RequestFault::None);
        std::string answer = runOperation(ctx, call).document;
        for (const auto &text : c.present) EXPECT_NE(answer.find(text), std::string::npos) << text << "\n" << answer;
        for (const auto &text : c.absent) EXPECT_EQ(answer.find(text), std::string::npos) << text << "\n" << answer;
    }
}

// The scheme name is matched in any case and blanks around the parts are ignored. User and
// password are split at the first colon, so a password may contain colons itself, as in "p:w:". An
// empty password is accepted at this stage, an empty user is not.
TEST(BasicAuthorization, DecodesUserAndPasswordOrRefuses) {
    struct Case {
        const char *header;
        bool ok;
        const char *user, *password;
    } cases[] = {
        {"Basic dXNlcjpwdw==", true, "user", "pw"},
        {"  basic   dXNlcjpwOnc6  ", true, "user", "p:w:"},
        {"Basic dXNlcjo=", true, "user", ""},
        {"Basic OnB3", false, "", ""},          // ":pw": no user
        {"Basic dXNlcg==", false, "", ""},      // no colon
        {"Basic dXNlcjpwdw=x", false, "", ""},  // text after the padding
        {"Basic dXN*cjpwdw==", false, "", ""},  // not base64
        {"Basic dXNlcgA6cHc=", false, "", ""},  // NUL byte in the user
        {"Digest dXNlcjpwdw==", false, "", ""},
        {"Basic", false, "", ""},
    };
    for (const auto &c : cases) {
        Credentials credentials;
        EXPECT_EQ(parseBasicAuthorization(c.header, &credentials), c.ok) << c.header;
        // A refused header has no credentials to compare, so the expected empty strings in those
        // rows are just fillers.
        if (!c.ok) continue;
        EXPECT_EQ(credentials.user, c.user);
        EXPECT_EQ(credentials.password, c.password);
    }
}

// When the guard lets the attempt through, asking again each time it says.
LoginGuard::Clock::time_point letThrough(LoginGuard &guard, const char *user, const char *address,
                                         LoginGuard::Clock::time_point t) {
    // admit() returns the very time it was asked with when the attempt may go ahead, and otherwise
    // the later time at which to ask again. Going ahead takes up a slot, so a caller of this
    // helper owes the guard one report() for the same user and address.
    for (auto turn = guard.admit(user, address, t); turn != t; turn = guard.admit(user, address, t)) t = turn;
    return t;
}

TEST(LoginGuard, DelaysGrowPerUserAndPerAddressAndStopAtTheMaximum) {
    using namespace std::chrono_literals;
    // Delays begin at the third failure, grow no further than 16 s, and a count is forgotten after
    // 900 s without a new failure.
    LoginGuard guard({3, 16s, 900s});
    struct Row {
        int failures;
        LoginGuard::Clock::duration delay;
    } rows[] = {{0, 0s}, {2, 0s}, {3, 1s}, {4, 2s}, {6, 8s}, {7, 16s}, {40, 16s}};
    // The delay is 1 s at the third failure and doubles with each further one: 1, 2, 4, 8, 16. Six
    // failures give 8 s and seven reach the maximum. The row with 40 checks that the doubling
    // stops there and does not overflow.
    for (auto [failures, delay] : rows) EXPECT_EQ(guard.delayAfter(failures), delay) << failures;

    // Each guess asks as soon as it may: 0, 0, 0, then 1, 2, 4 s after the last failure.
    auto t = LoginGuard::Clock::now();
    std::vector<LoginGuard::Clock::duration> gaps;
    for (int i = 0; i < 6; ++i) {
        auto turn = letThrough(guard, "admin", "10.0.0.1", t);
        gaps.push_back(turn - t);
        // Time moves to the moment the guess was allowed, and the failure is reported at that
        // moment. The next wait counts from there, so each gap shows the delay for the failures so
        // far: none, one, two, three (1 s), four (2 s), five (4 s).
        t = turn;
        guard.report("admin", "10.0.0.1", false, t);
    }
    EXPECT_EQ(gaps, (std::vector<LoginGuard::Clock::duration>{0s, 0s, 0s, 1s, 2s, 4s}));
    // The same user from elsewhere waits too; so does another user from there.
    EXPECT_EQ(guard.admit("admin", "10.0.0.2", t) - t, 8s);
    // After six failures the delay is 8 s. This user has none of its own, so the wait comes from
    // the address's count alone, just as the line before shows the user's count alone.
    EXPECT_EQ(guard.admit("other", "10.0.0.1", t) - t, 8s);
    // A user and an address without failures are not held up.
    EXPECT_EQ(guard.admit("third", "10.0.0.3", t), t);
    // Failures are forgotten after the memory time without one.
    EXPECT_EQ(guard.admit("admin", "10.0.0.4", t + 900s), t + 900s);
}

// Attempts sent together: sixteen at once for a clean name and address,
// as many as failures are left before the delays, one at a time after.
TEST(LoginGuard, ChecksNoMoreAttemptsAtOnceThanFailuresAreLeft) {
    using namespace std::chrono_literals;
    // The same settings as above. Here `t` stands still for most of the test, so the attempts
    // count as running at the same moment until report() ends them.
    LoginGuard guard({3, 16s, 900s});
    auto t = LoginGuard::Clock::now();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(guard.admit("admin", "10.0.0.1", t), t) << i;
    // The refused attempt takes no slot: after one report() the next admit() succeeds, which it
    // could not if this one had been counted.
    EXPECT_GT(guard.admit("admin", "10.0.0.1", t), t) << "a seventeenth at once";
    guard.report("admin", "10.0.0.1", true, t);
    EXPECT_EQ(guard.admit("admin", "10.0.0.1", t), t) << "a slot came free";
    // Ends the sixteen running attempts, fifteen good and the last one bad. The order matters,
    // because a good login clears the user's count: with the failure last, exactly one remains for
    // the checks that follow.
    for (int i = 0; i < 16; ++i) guard.report("admin", "10.0.0.1", i < 15, t);
    // One failure: two left, so two at once.
    EXPECT_EQ(guard.admit("admin", "10.0.0.2", t), t);
    EXPECT_EQ(guard.admit("admin", "10.0.0.2", t), t);
    EXPECT_GT(guard.admit("admin", "10.0.0.2", t), t);
    // Two more failures make three for this user, where the delays begin. Moving the clock on by
    // the 1 s delay leaves the number of running attempts as the sole reason to refuse the second
    // one below. The new addresses there keep the address counts out of it.
    guard.report("admin", "10.0.0.2", false, t);
    guard.report("admin", "10.0.0.2", false, t);
    t += 1s;
    EXPECT_EQ(guard.admit("admin", "10.0.0.5", t), t);
    EXPECT_GT(guard.admit("admin", "10.0.0.6", t), t) << "one at a time once the delays have begun";
}

// The fault: a holder of one account logged in between guesses at another
// and every good login cleared the address's count.
TEST(LoginGuard, AnotherAccountsGoodLoginsClearNothingForTheGuesses) {
    using namespace std::chrono_literals;
    LoginGuard guard({3, 16s, 900s});
    auto t = LoginGuard::Clock::now();
    // Six rounds, each a good login by one account and then a bad one by the other from the same
    // address. letThrough is needed for both, as the address's delay holds up the good account as
    // well.
    for (int i = 0; i < 6; ++i) {
        t = letThrough(guard, "viewer", "127.0.0.1", t);
        guard.report("viewer", "127.0.0.1", true, t);
        t = letThrough(guard, "admin", "127.0.0.1", t);
        guard.report("admin", "127.0.0.1", false, t);
    }
    // Asked from an address not used before, so the 8 s can come only from the user's own six
    // failures, untouched by the other account's good logins.
    auto next = guard.admit("admin", "127.0.0.9", t);
    EXPECT_EQ(next - t, 8s) << "the guesses at admin still count";
    EXPECT_EQ(guard.admit("admin", "127.0.0.9", next), next);
    // A good login by the user itself does clear the count: the next attempt at the same instant
    // is let through without a wait.
    guard.report("admin", "127.0.0.9", true, next);
    EXPECT_EQ(guard.admit("admin", "127.0.0.9", next), next) << "admin's own good login clears admin";
}

// One key per client: an IPv6 host holds its /64, and an IPv4 client seen
// through a dual-stack listener is the IPv4 client it is.
// A TLS record of `type` around `payload`, and a handshake message header
// announcing `length` followed by `sent` bytes of it.
std::string tlsRecord(int type, const std::string &payload) {
    // The five bytes in front are the record type, a two-byte protocol version and the payload's
    // length, high byte first; 104 bytes of payload give 0 and 104. The length has two bytes, so a
    // payload must stay below 65536.
    return std::string{char(type), 3, 1, char(payload.size() >> 8), char(payload.size())} + payload;
}
// The header is the message type and a three-byte length, high byte first. `length` and `sent` are
// independent, so a case can announce a message far over the bound and supply just a few bytes of
// it, which is all the watcher should need to decide.
std::string handshake(int type, size_t length, size_t sent) {
    return std::string{char(type), char(length >> 16), char(length >> 8), char(length)} + std::string(sent, 'x');
}

// Checks that the length in the header is enough to stop an oversized ClientHello before its bytes
// arrive, and that other traffic is let by.
TEST(HelloWatch, StopsOnlyAClientHelloAnnouncedOverItsBound) {
    const size_t bound = http::kMaxClientHello;
    const std::string change = tlsRecord(20, "\x01");
    // Record type 22 carries handshake messages, 20 is ChangeCipherSpec and 23 encrypted data;
    // message type 1 is the ClientHello. In TLS 1.2 what follows ChangeCipherSpec is encrypted, so
    // bytes that look like a huge ClientHello there mean nothing and must pass. In TLS 1.3 that
    // record changes nothing, so a second hello behind it is still measured. The split case puts
    // two bytes of the four-byte header in one record and the rest in the next.
    struct Case {
        const char *what;
        std::string bytes;
        bool tls13, fits;
    } cases[] = {
        {"a ClientHello at the bound", tlsRecord(22, handshake(1, bound, 100)), false, true},
        {"one byte over", tlsRecord(22, handshake(1, bound + 1, 100)), false, false},
        {"its header split across records",
         tlsRecord(22, handshake(1, bound + 1, 0).substr(0, 2)) + tlsRecord(22, handshake(1, bound + 1, 9).substr(2)),
         false, false},
        {"a second ClientHello, after a retry, over it",
         tlsRecord(22, handshake(1, 40, 40)) + tlsRecord(22, handshake(1, bound * 2, 10)), true, false},
        {"the same after TLS 1.3's ChangeCipherSpec",
         tlsRecord(22, handshake(1, 40, 40)) + change + tlsRecord(22, handshake(1, bound * 2, 10)), true, false},
        {"another handshake message of any length", tlsRecord(22, handshake(16, bound * 8, 10)), false, true},
        {"TLS 1.2's encrypted records after its ChangeCipherSpec",
         tlsRecord(22, handshake(1, 40, 40)) + change + tlsRecord(22, handshake(1, bound * 2, 10)), false, true},
        {"anything after encrypted data", tlsRecord(23, "x") + tlsRecord(22, handshake(1, bound * 2, 10)), true,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = std::span(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size());
        // Two watchers, because each remembers where it is in the stream. One gets the bytes in a
        // single piece and the other one at a time, and both must come to the same verdict, since
        // a network read can end anywhere.
        http::HelloWatch whole, byByte;
        EXPECT_EQ(whole.take(bytes, c.tls13), c.fits);
        bool fits = true;
        // Stops at the first refusal, so the verdict is not overwritten by a later call on a
        // stream that has already been turned down.
        for (size_t i = 0; i < bytes.size() && fits; ++i) fits = byByte.take(bytes.subspan(i, 1), c.tls13);
        EXPECT_EQ(fits, c.fits);
    }
}

// A /64 key keeps the first four groups of the address. The mapped addresses all begin with 64
// zero bits, so cut the same way they would fall under one key together with the loopback address;
// that is why they are turned into their IPv4 form first.
TEST(AddressKey, CountsAnIpv6ClientByItsPrefixAndAMappedOneByItsIpv4Address) {
    EXPECT_EQ(addressKey("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
    EXPECT_EQ(addressKey("10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(addressKey("::ffff:10.1.2.3"), "10.1.2.3");
    EXPECT_EQ(addressKey("::ffff:10.1.2.4"), "10.1.2.4");
    EXPECT_EQ(addressKey("::1"), "::/64");
}

TEST(LoginGuard, KeepsMappedIpv4ClientsApart) {
    using namespace std::chrono_literals;
    // One failure is enough to start the delays here, so few attempts are needed.
    LoginGuard guard({1, 16s, 900s});
    auto t = LoginGuard::Clock::now();
    // A new user name each time keeps the user counts at one, so the failures add up on the
    // address alone. The clock stays still, and the wait asked for must never go past the 16 s
    // maximum.
    for (int i = 0; i < 4; ++i) {
        ASSERT_LE(guard.admit("mallory" + std::to_string(i), "::ffff:10.0.0.1", t), t + 16s);
        guard.report("mallory" + std::to_string(i), "::ffff:10.0.0.1", false, t);
    }
    // This user has not failed before, so the wait can come only from the address. The next line
    // asks from a different mapped address and must not wait, which would fail if both shared one
    // key.
    EXPECT_GT(guard.admit("eve", "::ffff:10.0.0.1", t), t) << "the guessing client waits";
    EXPECT_EQ(guard.admit("alice", "::ffff:10.0.0.2", t), t) << "another IPv4 client does not";
}

// The whole header is the key, so the same user with another password is a different entry and
// finds nothing. The life is given at lookup and measured from when the entry was stored: at 29 s
// it is still found, at exactly 30 s it is not.
TEST(LoginCache, TakesTheSameLoginForItsLifeAndNothingElse) {
    using namespace std::chrono_literals;
    LoginCache cache;
    auto t0 = LoginGuard::Clock::now();
    EXPECT_EQ(cache.find("Basic dXNlcjpwdw==", 30s, t0), std::nullopt);
    cache.store("Basic dXNlcjpwdw==", "user", t0);
    cache.store("Basic b3RoZXI6cHc=", "other", t0 + 1s);
    EXPECT_EQ(cache.find("Basic dXNlcjpwdw==", 30s, t0 + 29s), "user");
    EXPECT_EQ(cache.find("Basic b3RoZXI6cHc=", 30s, t0 + 29s), "other");
    EXPECT_EQ(cache.find("Basic dXNlcjpwdw==", 30s, t0 + 30s), std::nullopt) << "expired";
    EXPECT_EQ(cache.find("Basic dXNlcjpwdX==", 30s, t0), std::nullopt) << "another password";
}

// A full cache forgets its oldest login first.
TEST(LoginCache, ForgetsTheOldestWhenFull) {
    using namespace std::chrono_literals;
    LoginCache cache;
    auto t0 = LoginGuard::Clock::now();
    // Stores one login more than the cache holds, each a millisecond after the one before, so
    // entry 0 is the oldest. Finding entry 1 afterwards shows that just one was dropped to make
    // room.
    for (size_t i = 0; i <= LoginCache::kLoginCacheEntries; ++i)
        cache.store("Basic " + std::to_string(i), "u" + std::to_string(i), t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(cache.find("Basic 0", 30s, t0), std::nullopt);
    EXPECT_EQ(cache.find("Basic 1", 30s, t0), "u1");
    EXPECT_EQ(cache.find("Basic " + std::to_string(LoginCache::kLoginCacheEntries), 30s, t0),
              "u" + std::to_string(LoginCache::kLoginCacheEntries));
}

// The result is wrapped in quotes. A quote or backslash inside gets a backslash in front, and line
// ends and bytes outside ASCII are written as \x and two hex digits. A newline in a client's text
// therefore cannot start a new audit line, and an empty text still shows as a pair of quotes.
TEST(AuditText, QuotesEveryClientTextSoNoLineCanBeForged) {
    struct Case {
        const char *text, *quoted;
    } cases[] = {
        {"/home/joe", "\"/home/joe\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"x\noutcome=done", "\"x\\x0aoutcome=done\""},
        {"\xc3\xa9", "\"\\xc3\\xa9\""},
        {"", "\"\""},
    };
    for (const auto &c : cases) EXPECT_EQ(cimom::quotedText(c.text), c.quoted) << c.text;
}

TEST(HttpReader, ReadsWhatHttpAllowsAndRefusesWhatTwoReadersCouldReadApart) {
    using State = http::RequestReader::State;
    // `status` is compared only for Refused and `body` only for Complete. Where two readers could
    // disagree on where a body ends, such as two lengths, a length together with chunked, or
    // blanks around a chunk size, the answer is 400. Chunked on top of another coding is clear but
    // not supported, hence 501. Sizes have their own codes: 413 for the body, 414 for the request
    // line, 431 for the head. The chunk size 401 is hex for 1025, one over the limit set below,
    // and is refused before any of its data arrives.
    struct Case {
        const char *what;
        std::string bytes;
        State state;
        int status;      // the refusal's
        const char *body;
    } cases[] = {
        {"length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", State::Complete, 0, "abc"},
        {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nab\r\n1\r\nc\r\n0\r\n"
         "T: 1\r\n\r\n", State::Complete, 0, "abc"},
        {"empty lines first", "\r\n\r\nPOST / HTTP/1.0\r\n\r\n", State::Complete, 0, ""},
        {"half a body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", State::NeedMore, 0, ""},
        {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", State::Refused,
         400, ""},
        {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         State::Refused, 400, ""},
        {"a last coding not chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", State::Refused, 400,
         ""},
        {"chunked then identity on a second line", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: identity\r\n\r\n0\r\n\r\n", State::Refused, 400, ""},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", State::Refused, 400,
         ""},
        {"chunked over another coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n", State::Refused, 501, ""},
        {"chunked as a list with an empty element", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ,chunked\r\n\r\n"
         "1\r\na\r\n0\r\n\r\n", State::Complete, 0, "a"},
        {"a coding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", State::Refused, 400,
         ""},
        {"a blank after a chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1 \r\na\r\n0\r\n\r\n",
         State::Refused, 400, ""},
        {"a blank before a chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n 1\r\na\r\n0\r\n\r\n",
         State::Refused, 400, ""},
        {"a blank before a chunk extension", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1 ;x\r\na\r\n"
         "0\r\n\r\n", State::Refused, 400, ""},
        {"no Host on HTTP/1.1", "POST / HTTP/1.1\r\n\r\n", State::Refused, 400, ""},
        {"two Host lines", "POST / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", State::Refused, 400, ""},
        {"two Host lines on HTTP/1.0", "POST / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", State::Refused, 400, ""},
        {"a Host with a blank", "POST / HTTP/1.1\r\nHost: a b\r\n\r\n", State::Refused, 400, ""},
        {"a Host with a port that is not one", "POST / HTTP/1.1\r\nHost: a:8x\r\n\r\n", State::Refused, 400, ""},
        {"a Host of an IPv6 address and port", "POST / HTTP/1.1\r\nHost: [::1]:5988\r\n\r\n", State::Complete, 0, ""},
        {"an empty Host", "POST / HTTP/1.1\r\nHost:\r\n\r\n", State::Complete, 0, ""},
        {"signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +1\r\n\r\na", State::Refused, 400, ""},
        {"length over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\n\r\n", State::Refused, 413,
         ""},
        {"chunks over the limit", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n", State::Refused,
         413, ""},
        {"bare LF", "POST / HTTP/1.1\nHost: h\nContent-Length: 0\n\n", State::Refused, 400, ""},
        {"bare CR", "POST / HTTP/1.1\r\nX: a\rb\r\n\r\n", State::Refused, 400, ""},
        {"folded header", "POST / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", State::Refused, 400, ""},
        {"space before colon", "POST / HTTP/1.1\r\nX : a\r\n\r\n", State::Refused, 400, ""},
        {"NUL in a value", std::string("POST / HTTP/1.1\r\nX: a\0b\r\n\r\n", 27), State::Refused, 400, ""},
        {"HTTP/2", "POST / HTTP/2.0\r\n\r\n", State::Refused, 505, ""},
        {"header line over 8 KiB", "POST / HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", State::Refused, 431,
         ""},
        {"request line over 8 KiB", "POST /" + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n", State::Refused, 414, ""},
        {"head over its limit", "POST / HTTP/1.1\r\n" + [] {
             // Gives 99 lines of just over 400 bytes, about 40 KB. Each line is short enough and
             // the number of lines is allowed, so only the size of the whole head can be the
             // reason for the refusal.
             std::string h;
             for (int i = 0; i < 99; ++i) h += "X-" + std::to_string(i) + ": " + std::string(400, 'x') + "\r\n";
             return h;
         }(), State::Refused, 431, ""},
        {"more header lines than allowed", "POST / HTTP/1.1\r\n" + [] {
             // The opposite case: 101 lines of six bytes each, far too small to reach a size
             // limit, so only their number can be the reason.
             std::string h;
             for (int i = 0; i < 101; ++i) h += "X: y\r\n";
             return h;
         }(), State::Refused, 431, ""},
    };
    http::ReadLimits limits;
    // Small enough that a short chunk line can go over it.
    limits.bodyBytes = 1024;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A byte at a time: the reader must not care how the bytes come.
        // The end of a head with a body comes before any of the body is taken.
        http::RequestReader reader(limits);
        State state = State::NeedMore;
        // HeadDone is a pause and not an end, so feeding goes on after it. Complete and Refused
        // end the loop, and bytes behind them are not offered to the reader.
        for (size_t i = 0; i < c.bytes.size() && (state == State::NeedMore || state == State::HeadDone); ++i) {
            std::string in(1, c.bytes[i]);
            state = reader.feed(in);
            if (state == State::HeadDone) {
                // `i` is the index of the last byte fed, so these four bytes are the blank line
                // that ends the head. The reader must report the head exactly there, neither
                // earlier nor one byte into the body.
                EXPECT_EQ(c.bytes.substr(i - 3, 4), "\r\n\r\n");
                EXPECT_EQ(reader.request().body, "");
            }
        }
        // Input that stops right behind the head leaves HeadDone as the last state. For the table
        // this counts as an unfinished request, the same as half a body.
        if (state == State::HeadDone) state = State::NeedMore;
        EXPECT_EQ(state, c.state);
        if (state == State::Refused) {
            EXPECT_EQ(reader.refusal(), c.status);
        }
        if (state == State::Complete) {
            EXPECT_EQ(reader.request().body, c.body);
        }
    }
}

// A head with a body is handed over before any of the body is taken, so
// that a login can be checked first; the body then grows with what comes,
// whatever length the head announced.
TEST(HttpReader, HandsOverTheHeadBeforeTakingAnyOfTheBody) {
    http::ReadLimits limits;
    http::RequestReader reader(limits);
    // Announces a million bytes of body and sends three, in one piece with the head.
    std::string in = "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\nabc";
    EXPECT_EQ(reader.feed(in), http::RequestReader::State::HeadDone);
    // feed() removes what it has used from the string. What is left is the start of the body,
    // which the caller passes in again once it has decided to go on.
    EXPECT_EQ(in, "abc");
    EXPECT_TRUE(reader.continueAsked());
    EXPECT_EQ(reader.feed(in), http::RequestReader::State::NeedMore);
    EXPECT_EQ(reader.request().body, "abc");
    // Checks that memory follows the bytes received: three have come, so the buffer must not have
    // been sized for the million announced. Otherwise a client could make the server reserve
    // memory with a header alone.
    EXPECT_LT(reader.request().body.capacity(), 4096u) << "room made for the announced length";

    http::RequestReader plain(limits);
    in = "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab";
    EXPECT_EQ(plain.feed(in), http::RequestReader::State::HeadDone);
    EXPECT_FALSE(plain.continueAsked()) << "HTTP/1.0 knows no 100 Continue";
    EXPECT_EQ(plain.feed(in), http::RequestReader::State::Complete);
}

TEST(ServeSettings, AppliesNamesFromTheFileAndRefusesBadValues) {
    // The same config and error string serve the whole test, so the file is loaded after the
    // refused settings have been tried on it.
    ServeConfig config;
    std::string error;
    struct Case {
        // `error` is a fragment the message must contain, not the full text. The port is one above
        // the largest allowed, 65535, and "4x" checks that digits followed by other text are not
        // accepted as a number.
        const char *key, *value, *error;
    } bad[] = {
        {"http-port", "65536", "http-port: expected a whole number from 0 to 65535"},
        {"threads", "4x", "threads: expected a whole number"},
        {"allow-remote-plain-http", "maybe", "expected yes or no"},
        {"no-such", "1", "unknown setting 'no-such'"},
    };
    for (const auto &c : bad) {
        EXPECT_FALSE(applySetting(&config, c.key, c.value, &error)) << c.key;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }

    // Holds the settings file for the length of this test, so it has to be declared before the
    // path that points into it is used.
    wbemtest::ScratchDir dir;
    std::string path = dir.path() + "/serve.conf";
    // Mixes CRLF and LF line ends, a comment, an empty line, and blanks and tabs around names and
    // values; all of it must be skipped or trimmed. The stream is a temporary, closed at the end
    // of the statement, so the text is on disk before it is loaded.
    std::ofstream(path) << "# comment\r\n\r\n \thttp-port = 6000 \r\nnamespace=root/test\npam-service = other\t\n";
    ASSERT_TRUE(loadConfigFile(&config, path, &error)) << error;
    EXPECT_EQ(config.httpPort, 6000);
    EXPECT_EQ(config.nameSpace, "root/test");
    EXPECT_EQ(config.pamService, "other");
    // Opening the file again replaces its content. The second line has no equals sign, and the
    // message must give the path and the line number, counted from 1.
    std::ofstream(path) << "http-port = 1\nthreads\n";
    EXPECT_FALSE(loadConfigFile(&config, path, &error));
    EXPECT_EQ(error, path + ":2: expected 'name = value'");
}

// Each setting here is valid by itself, and checkConfig judges the combination. The defaults pass.
// Plain HTTP on all interfaces needs explicit permission, or port 0, which turns it off when a
// certificate and key provide HTTPS instead. A certificate without its key is refused, and so is
// port 0 without HTTPS, which would leave nothing to listen on.
TEST(ServeSettings, RefusesPlainHttpOffLoopbackAndHalfAnHttpsSetUp) {
    struct Case {
        std::vector<std::pair<const char *, const char *>> settings;
        bool ok;
    } cases[] = {
        {{}, true},
        {{{"http-address", "0.0.0.0"}}, false},
        {{{"http-address", "0.0.0.0"}, {"allow-remote-plain-http", "yes"}}, true},
        {{{"http-address", "0.0.0.0"}, {"http-port", "0"}, {"certificate", "c"}, {"private-key", "k"}}, true},
        {{{"certificate", "c"}}, false},
        {{{"http-port", "0"}}, false},
    };
    for (const auto &c : cases) {
        // A new config for each row, so that settings from one combination do not carry over into
        // the next.
        ServeConfig config;
        std::string error;
        // Stops the test if a setting is refused by itself, as a refusal here would otherwise be
        // mistaken for checkConfig turning down the combination.
        for (auto [k, v] : c.settings) ASSERT_TRUE(applySetting(&config, k, v, &error)) << error;
        EXPECT_EQ(checkConfig(config, &error), c.ok) << (c.settings.empty() ? "defaults" : c.settings[0].second);
    }
}

} // namespace
} // namespace cimxml
