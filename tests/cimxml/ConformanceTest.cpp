// ConformanceTest.cpp: "cimom serve" held to what CIM-XML clients are owed,
// one raw request per row: the HTTP status, the CIMError header and the CIM
// status code each request is answered with, in an order where each row
// may build on the file system the rows before it left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include "serveFixture.h"
#include "xmlText.h"

namespace servetest {
namespace {

// Drives a running server with raw HTTP requests and compares its answers, and in several tests
// the file system afterwards, with tables of expected results. A request starts as a sound one
// from a body builder, and `with` then edits one spot, so a refusal can be traced to that edit.
// The tables run from top to bottom against the one server the fixture started for the test, so a
// row may need the directory an earlier row made. `cimStatusOf` folds an answer into one number,
// which lets HTTP refusals, CIM errors and successes share a column.
class Conformance : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "creates directories for other users: needs root";
        // Reached only as root, since the skip above returns from SetUp. The pointer then stays
        // null, and TearDown has to allow for that.
        server_ = std::make_unique<ServeProcess>();
    }
    // Runs after a skipped SetUp too, hence the null check. The expected exit status of 0 makes a
    // server that ended badly fail the test even when its answers were right.
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->errors();
        }
    }
    // Only builds the path. The directory exists once a request or the test itself has made it,
    // and names such as "link/x" or "../outside/y" pass through unchanged.
    std::string home(const std::string &name) const { return server_->dir() + "/home/" + name; }
    std::string skel() const { return server_->dir() + "/skel"; }

    // gtest builds a new fixture object for each test, so directories and policy changes made in
    // one test do not reach the next.
    std::unique_ptr<ServeProcess> server_;
};

// Negative, so it cannot be mistaken for a CODE the server sends or for kSucceeded.
constexpr int kNoCimAnswer = -1; // an HTTP refusal: no CIM-XML body
constexpr int kSucceeded = 0;    // a CIM-XML answer without ERROR

// One request with its expected answer. The CIM status matters beside the HTTP status because a
// CIM error also travels with HTTP 200: creating over an existing path is 200 with code 11.
struct Row {
    const char *what;
    std::string request;
    int status;
    std::string cimError; // the CIMError header, "" for none
    int cimStatus;        // kNoCimAnswer, kSucceeded or the ERROR's CODE
};

// The ERROR's CODE, kSucceeded without one, kNoCimAnswer without a CIM body.
int cimStatusOf(const HttpAnswer &a) {
    // The header decides, not the body, so an HTTP refusal is told apart from a success even
    // though neither contains an ERROR element.
    if (a.header("CIMOperation") != "MethodResponse") return kNoCimAnswer;
    size_t at = a.body.find("<ERROR CODE=\"");
    // 13 is the length of the searched text up to and including the opening quote, and atoi stops
    // at the closing one: `<ERROR CODE="11"` gives 11. CODE has to be the first attribute, or the
    // element is not found and the answer counts as a success.
    return at == std::string::npos ? kSucceeded : std::atoi(a.body.c_str() + at + 13);
}

// Sends the rows in order and goes on after a mismatch, as the checks are EXPECTs. Where rows
// build on each other, one failure can therefore bring on later ones, and the first reported is
// the one to look at.
void expectRows(int port, const std::vector<Row> &rows) {
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        HttpAnswer a = sendRaw(port, row.request);
        EXPECT_EQ(a.status, row.status) << a.head << a.body;
        EXPECT_EQ(a.header("CIMError"), row.cimError) << a.head;
        EXPECT_EQ(cimStatusOf(a), row.cimStatus) << a.body;
        // Holds for refusals as well as for CIM answers, including answers to requests that
        // carried invalid bytes.
        EXPECT_TRUE(cimxml::isXmlText(a.body)) << a.body;
    }
}

// The admin holds the rights most rows need. The viewer is there for requests that must fail on
// rights alone, with CIM status 2.
const std::string kAdminAuth = basic(kAdmin.name, kAdmin.password);
const std::string kViewerAuth = basic(kViewer.name, kViewer.password);

// Sends as the admin, so that a refusal comes from what the request says and not from who sends
// it.
std::string post(const std::string &method, const std::string &body) { return cimPost(method, body, kAdminAuth); }

// Puts `content` in as markup, without escaping, so callers pass finished elements such as
// `<VALUE>TRUE</VALUE>` and must escape special characters themselves.
std::string param(const std::string &name, const std::string &content) {
    return "<IPARAMVALUE NAME=\"" + name + "\">" + content + "</IPARAMVALUE>";
}

std::string className(const std::string &name) { return param("ClassName", "<CLASSNAME NAME=\"" + name + "\"/>"); }

// The path travels as the key of the instance and the property's name as a plain value, which is
// why an unknown name is answered with 12 and not as a malformed request.
std::string getProperty(const std::string &path, const std::string &name) {
    return cimBody("GetProperty", param("InstanceName", keyBindings(path)) + param("PropertyName", "<VALUE>" + name +
                                                                                                       "</VALUE>"));
}

// `text` with the first `what` replaced by `by`.
std::string with(std::string text, const std::string &what, const std::string &by) {
    // Only the first match is replaced, so `what` has to be long enough to hit the intended spot.
    // A text that is not found fails the test, because the row would otherwise send the unedited
    // request and prove nothing. To insert before a closing tag, pass the tag as `what` and repeat
    // it at the end of `by`.
    size_t at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return at == std::string::npos ? text : text.replace(at, what.size(), by);
}

// A move is a ModifyInstance with newPathName added as the last property. The closing bracket in
// the searched tag matters: without it the search could stop at `</INSTANCENAME>`. The mode asked
// for is always 750.
std::string moveBody(const std::string &from, const std::string &to, const std::string &skel) {
    return with(modifyInstanceBody(from, "750", skel), "</INSTANCE>",
                property("newPathName", "string", to) + "</INSTANCE>");
}

// The same mistake can earn different codes, depending on the operation: an existing path is 11
// for a create but 4 for a move, and an unknown class is 6 for GetClass but 5 for an enumeration.
TEST_F(Conformance, AnswersEachOperationWithTheStatusItsListAllows) {
    std::string a = home("a"), b = home("b"), created = createInstanceBody(a, "750", skel());
    // The order carries meaning. The first row makes `a`, which the later gets, modifies and moves
    // refer to. The refused creates of `b` come before the one that succeeds, so that success also
    // shows they left nothing behind, or it would be answered with 11. The second delete of `a`
    // gets 6 because the first one removed it.
    std::vector<Row> rows = {
        {"create", post("CreateInstance", created), 200, "", kSucceeded},
        {"create over an existing path", post("CreateInstance", created), 200, "", 11},
        {"create with a property the class lacks", post("CreateInstance", with(created, "</INSTANCE>",
             property("shoeSize", "string", "9") + "</INSTANCE>")), 200, "", 4},
        {"create with a boolean sent as a string", post("CreateInstance", with(createInstanceBody(b, "750", skel()),
             "\"initFiles\" TYPE=\"boolean\"", "\"initFiles\" TYPE=\"string\"")), 200, "", 4},
        {"create with a relative Name", post("CreateInstance", createInstanceBody("joe", "750", skel())), 200, "", 4},
        {"create with a relative initFilePath", post("CreateInstance", createInstanceBody(b, "750", "skel")), 200,
         "", 4},
        // The checks both front ends make: what the provider would carry out wrongly.
        {"create for a uid no user has", post("CreateInstance", with(createInstanceBody(b, "750", skel()),
             "<VALUE>5001</VALUE>", "<VALUE>4294967294</VALUE>")), 200, "", 4},
        {"create for a group nobody has", post("CreateInstance", with(createInstanceBody(b, "750", skel()),
             "\"primaryGroup\" TYPE=\"string\"><VALUE>5001", "\"primaryGroup\" TYPE=\"string\"><VALUE>no-such-group")),
         200, "", 4},
        {"create with a Name padded with white space", post("CreateInstance", createInstanceBody(b + " ", "750",
             skel())), 200, "", 4},
        {"create with a digit out of range", post("CreateInstance", with(createInstanceBody(b, "750", skel()),
             "\"worldPerms\" TYPE=\"string\"><VALUE>0", "\"worldPerms\" TYPE=\"string\"><VALUE>8")), 200, "", 4},
        {"delete a Name key padded with white space", post("DeleteInstance", deleteInstanceBody("\t" + a)), 200, "",
         4},
        {"the viewer may not create", cimPost("CreateInstance", createInstanceBody(b, "750", skel()), kViewerAuth),
         200, "", 2},
        {"get", post("GetInstance", getInstanceBody(a)), 200, "", kSucceeded},
        {"get a relative Name", post("GetInstance", getInstanceBody("a")), 200, "", 4},
        {"get with a blank Name", post("GetInstance", getInstanceBody(" \t")), 200, "", 4},
        {"get with a key the class lacks", post("GetInstance", with(getInstanceBody(a), "\"CSName\"", "\"Host\"")),
         200, "", 4},
        {"get an instance of another class", post("GetInstance", with(getInstanceBody(a),
             "\"Vellmar_UserHomeDirectory\"", "\"CIM_Other\"")), 200, "", 5},
        {"get with a parameter GetInstance does not take", post("GetInstance", with(getInstanceBody(a),
             "</IMETHODCALL>", param("DeepInheritance", "<VALUE>TRUE</VALUE>") + "</IMETHODCALL>")), 200, "", 4},
        {"get a property", post("GetProperty", getProperty(a, "ownerPerms")), 200, "", kSucceeded},
        {"get a property the class lacks", post("GetProperty", getProperty(a, "shoeSize")), 200, "", 12},
        {"set a property: the provider refuses", post("SetProperty", cimBody("SetProperty",
             param("InstanceName", keyBindings(a)) + param("PropertyName", "<VALUE>ownerPerms</VALUE>") +
             param("NewValue", "<VALUE>7</VALUE>"))), 200, "", 7},
        {"modify only some properties", post("ModifyInstance", with(modifyInstanceBody(a, "700", skel()),
             "</IMETHODCALL>", param("PropertyList", "<VALUE.ARRAY><VALUE>ownerPerms</VALUE></VALUE.ARRAY>") +
             "</IMETHODCALL>")), 200, "", 7},
        {"move with a relative newPathName", post("ModifyInstance", moveBody(a, "b", skel())), 200, "", 4},
        {"create the second", post("CreateInstance", createInstanceBody(b, "750", skel())), 200, "", kSucceeded},
        {"move onto an existing path", post("ModifyInstance", moveBody(a, b, skel())), 200, "", 4},
        {"delete a relative Name", post("DeleteInstance", deleteInstanceBody("a")), 200, "", 4},
        {"delete a protected directory", post("DeleteInstance", deleteInstanceBody("/etc")), 200, "", 4},
        {"delete", post("DeleteInstance", deleteInstanceBody(a)), 200, "", kSucceeded},
        {"delete it again", post("DeleteInstance", deleteInstanceBody(a)), 200, "", 6},
        {"delete the second", post("DeleteInstance", deleteInstanceBody(b)), 200, "", kSucceeded},
        {"enumerate class names", post("EnumerateClassNames", cimBody("EnumerateClassNames",
             param("DeepInheritance", "<VALUE>TRUE</VALUE>"))), 200, "", kSucceeded},
        {"enumerate classes", post("EnumerateClasses", cimBody("EnumerateClasses", "")), 200, "", kSucceeded},
        {"enumerate below a class not served", post("EnumerateClassNames", cimBody("EnumerateClassNames",
             className("CIM_Other"))), 200, "", 5},
        {"get a class not served", post("GetClass", cimBody("GetClass", className("CIM_Other"))), 200, "", 6},
        {"get the class with a flag that is no boolean", post("GetClass", cimBody("GetClass",
             className("Vellmar_UserHomeDirectory") + param("LocalOnly", "<VALUE>maybe</VALUE>"))), 200, "", 4},
        {"enumerate instances: the provider refuses", post("EnumerateInstances", cimBody("EnumerateInstances",
             className("Vellmar_UserHomeDirectory"))), 200, "", 7},
        {"an operation nobody serves", post("Frobnicate", cimBody("Frobnicate", "")), 200, "", 7},
        {"another namespace", cimPost("GetClass", cimBody("GetClass", className("X"),
             "<NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"other\"/>"), kAdminAuth, "", "root%2Fother"), 200, "", 3},
    };
    expectRows(server_->port(), rows);
    // Both homes were deleted by rows above, and the refused move must not have brought either
    // back.
    struct stat st;
    EXPECT_NE(stat(a.c_str(), &st), 0);
    EXPECT_NE(stat(b.c_str(), &st), 0);
}

// A grant scoped to the home tree reaches below it and no further: the
// home, a move's target and a template are each held to it, as written and
// where links lead, and a refusal says which scope was missed.
TEST_F(Conformance, ScopedGrantReachesOnlyBelowItsDirectories) {
    // `outside` is a sibling of the home tree, so it shares the scratch directory but not the
    // scope. The template `tpl` lies inside, which keeps the template check from being what
    // refuses the rows about homes and targets.
    const std::string d = server_->dir(), outside = d + "/outside", tpl = home("tpl"), a = home("a");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tpl.c_str(), 0755), 0);
    // A path through this link is written below the scope but leads out of it.
    ASSERT_EQ(symlink(outside.c_str(), home("link").c_str()), 0);
    // Replaces the policy while the server is already running, so the rows depend on the new grant
    // taking effect without a restart. The temporary stream is closed at the end of this
    // statement, which puts the text on disk before the first request is sent.
    std::ofstream(d + "/policy") << kAdmin.name << ": " << kAdmin.rights << " under " << d << "/home\n";
    // The common tail of the refusals. It has to match the server's wording letter for letter,
    // with the scope's directory in it.
    const std::string scope = "every scope of admin's vellmar.admin.usermgr.manage (under " + d + "/home)";
    struct ScopeRow {
        const char *what;
        std::string request;
        int cimStatus;
        std::string says; // in the description
    };
    // The wording tells the reasons apart: "lies outside" for a path as written, "leads to" for
    // one followed through a link. A path with ".." is refused for its form, and its quotes appear
    // as &quot; because the description is XML text. The scope directory does not lie below
    // itself, so deleting it is refused too. The last two rows show that the grant still works
    // inside after the refusals.
    const ScopeRow rows[] = {
        {"create inside", post("CreateInstance", createInstanceBody(a, "750", tpl)), kSucceeded, ""},
        {"create outside", post("CreateInstance", createInstanceBody(outside + "/x", "750", tpl)), 2,
         "Access denied: the home " + outside + "/x lies outside " + scope},
        {"create through a link", post("CreateInstance", createInstanceBody(home("link/x"), "750", tpl)), 2,
         "the home " + home("link/x") + " leads to " + outside + "/x, outside " + scope},
        {"create by way of ..", post("CreateInstance", createInstanceBody(home("../outside/y"), "750", tpl)), 2,
         "the home " + home("../outside/y") + " is not an absolute path free of &quot;..&quot;"},
        {"create from a template outside", post("CreateInstance", createInstanceBody(home("c"), "750", skel())), 2,
         "the template " + skel() + " lies outside " + scope},
        {"move outside", post("ModifyInstance", moveBody(a, outside + "/a", tpl)), 2,
         "the move's target " + outside + "/a lies outside " + scope},
        {"delete outside", post("DeleteInstance", deleteInstanceBody(outside)), 2, "the home " + outside + " lies"},
        {"delete the scope itself", post("DeleteInstance", deleteInstanceBody(d + "/home")), 2, " lies outside"},
        {"re-permission inside", post("ModifyInstance", modifyInstanceBody(a, "700", tpl)), kSucceeded, ""},
        {"delete inside", post("DeleteInstance", deleteInstanceBody(a)), kSucceeded, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        HttpAnswer answer = sendRaw(server_->port(), row.request);
        EXPECT_EQ(cimStatusOf(answer), row.cimStatus) << answer.body;
        // An empty `says` is found at position 0, so successful rows pass this check and are held
        // to their status alone.
        EXPECT_NE(answer.body.find(row.says), std::string::npos) << answer.body;
    }
    struct stat st;
    // `outside/x` answers for two rows, the plain path and the one through the link; `outside/y`
    // for the ".." row, `outside/a` for the move and `c` for the foreign template. `a` is gone
    // because the last row deleted it. lstat would also notice a dangling link left at one of
    // these names.
    for (const std::string &path : {outside + "/x", outside + "/y", outside + "/a", home("c"), a})
        EXPECT_NE(lstat(path.c_str(), &st), 0) << path;
    // The directory itself must have survived the refused delete.
    EXPECT_EQ(stat(outside.c_str(), &st), 0);
}

// A client that names the owner by the account's name alone gets the uid
// and group this host gives that name, not a guess of its own; a uid sent
// still decides, and a name no account has is refused, saying so.
TEST_F(Conformance, TakesAnOwnerNamedAloneFromTheHostsAccounts) {
    const std::string byName = home("byname"), byUid = home("byuid"), nobody = home("nobody");
    // These must equal the text the body builders emit, since `with` looks for them literally in
    // order to cut them out.
    const std::string uid = property("uid", "string", "5001"), group = property("primaryGroup", "string", "5001");
    // Drops uid and group from a sound body and puts `user` in place of joe, so that the account
    // name is all that identifies the owner.
    auto named = [&](std::string body, const std::string &user) {
        return with(with(with(body, uid, ""), group, ""), "<VALUE>joe</VALUE>", "<VALUE>" + user + "</VALUE>");
    };
    struct OwnerRow {
        const char *what;
        std::string request;
        int cimStatus;
        std::string says;
    };
    // In the third row name and uid disagree: the viewer is named but 5001 is sent, and the uid
    // must win. The last row keeps the name joe, which sound bodies may carry only because they
    // also send a uid.
    const OwnerRow rows[] = {
        {"create by the name alone", post("CreateInstance", named(createInstanceBody(byName, "750", skel()), "admin")),
         kSucceeded, ""},
        {"re-permission by the name alone", post("ModifyInstance", named(modifyInstanceBody(byName, "700", skel()),
             "admin")), kSucceeded, ""},
        {"a uid sent decides, and the group is its account's", post("CreateInstance", with(with(createInstanceBody(
             byUid, "750", skel()), group, ""), "<VALUE>joe</VALUE>", "<VALUE>viewer</VALUE>")), kSucceeded, ""},
        {"a name no account has", post("CreateInstance", named(createInstanceBody(nobody, "750", skel()), "joe")), 4,
         "userName 'joe' names no user, and no uid is given"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        HttpAnswer answer = sendRaw(server_->port(), row.request);
        EXPECT_EQ(cimStatusOf(answer), row.cimStatus) << answer.body;
        EXPECT_NE(answer.body.find(row.says), std::string::npos) << answer.body;
    }
    struct stat st;
    ASSERT_EQ(stat(byName.c_str(), &st), 0);
    // The owner shows that "admin" was resolved to 5001:5001. The mode 0700 comes from the second
    // row, as the create asked for 750, so the modify by name was carried out too.
    EXPECT_EQ((std::tuple{st.st_uid, st.st_gid, st.st_mode & 0777}), (std::tuple{5001u, 5001u, 0700u}));
    ASSERT_EQ(stat(byUid.c_str(), &st), 0);
    // 5001 is the uid sent and not the viewer's. The group was left out of the request and was
    // filled in from that uid's account.
    EXPECT_EQ((std::tuple{st.st_uid, st.st_gid}), (std::tuple{5001u, 5001u}));
    EXPECT_NE(lstat(nobody.c_str(), &st), 0);
}

// The administrator's walk through CIM-XML, on directories of the scratch
// tree: what is no user's home is neither removed, re-permissioned nor
// moved, and nothing of it changes; in a shared parent a name that now
// holds another user's home is refused; the user's own home is changed.
TEST_F(Conformance, ChangesOnlyTheHomeOfTheUserItNames) {
    // `rootDir` stays owned by root, who runs the test, and `systemDir` goes to uid 1. `swapped`
    // is a user's home in a parent its group can write to, and `own` is an ordinary home in an
    // ordinary parent.
    const std::string rootDir = home("rootdir"), systemDir = home("daemondir"), shared = home("shared"),
                      swapped = shared + "/viewer", own = home("admin");
    // `shared` has to come before `swapped`, which is created inside it.
    for (const std::string &dir : {rootDir, systemDir, shared, swapped, own}) ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Set with chmod because the umask applies to mkdir's mode and would commonly strip the
    // group's write bit, and with it what makes this parent shared.
    ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
    ASSERT_EQ(chown(systemDir.c_str(), 1, 1), 0);
    ASSERT_EQ(chown(swapped.c_str(), 5001, 5001), 0); // admin's home under viewer's name
    ASSERT_EQ(chown(own.c_str(), 5001, 5001), 0);
    std::ofstream(rootDir + "/f") << "keep\n";
    // Only the first 5001, the uid, becomes 5002. The request then claims the viewer as owner of a
    // directory that belongs to 5001.
    const std::string viewersMode = with(modifyInstanceBody(swapped, "777", skel()), "<VALUE>5001</VALUE>",
                                         "<VALUE>5002</VALUE>");
    const std::string kept[] = {rootDir, systemDir, swapped};
    struct stat before[std::size(kept)];
    // Taken after the chown and chmod calls above, so that the later comparison sees only what the
    // requests did.
    for (std::size_t i = 0; i < std::size(kept); ++i) ASSERT_EQ(stat(kept[i].c_str(), &before[i]), 0);
    // The same text is expected for refused modifies and moves, although it speaks of deleting.
    const char *kProtected = "Attempting to delete an important directory";
    struct WalkRow {
        const char *what;
        std::string request;
        int cimStatus;
        const char *says;
    };
    // Two refusals are told apart: a directory that may not be touched gives 4, while a modify or
    // move whose uid does not match the owner gives 1 with the permissions message. The last two
    // rows do the same operations on a home owned by the uid sent and must succeed, so the guards
    // do not simply refuse everything.
    const WalkRow rows[] = {
        {"delete a directory of root's", post("DeleteInstance", deleteInstanceBody(rootDir)), 4, kProtected},
        {"re-permission it", post("ModifyInstance", modifyInstanceBody(rootDir, "777", skel())), 4, kProtected},
        {"move it", post("ModifyInstance", moveBody(rootDir, home("moved"), skel())), 4, kProtected},
        {"delete a system account's", post("DeleteInstance", deleteInstanceBody(systemDir)), 4, kProtected},
        {"re-permission it", post("ModifyInstance", modifyInstanceBody(systemDir, "777", skel())), 4, kProtected},
        {"delete from a shared parent", post("DeleteInstance", deleteInstanceBody(swapped)), 4, kProtected},
        {"re-permission a swapped name", post("ModifyInstance", viewersMode), 1,
         "Failed to set permissions on directory"},
        {"move a swapped name", post("ModifyInstance", with(moveBody(swapped, home("moved"), skel()),
             "<VALUE>5001</VALUE>", "<VALUE>5002</VALUE>")), 1, "Failed to set permissions on directory"},
        {"re-permission the user's own", post("ModifyInstance", modifyInstanceBody(own, "700", skel())), kSucceeded,
         ""},
        {"delete the user's own", post("DeleteInstance", deleteInstanceBody(own)), kSucceeded, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        HttpAnswer answer = sendRaw(server_->port(), row.request);
        EXPECT_EQ(cimStatusOf(answer), row.cimStatus) << answer.body;
        EXPECT_NE(answer.body.find(row.says), std::string::npos) << answer.body;
    }
    for (std::size_t i = 0; i < std::size(kept); ++i) {
        struct stat now;
        ASSERT_EQ(stat(kept[i].c_str(), &now), 0);
        EXPECT_EQ(now.st_mode, before[i].st_mode);
        // An unchanged inode shows that this is still the same directory, not one removed and made
        // again under the same name.
        EXPECT_EQ(now.st_ino, before[i].st_ino);
    }
    struct stat st;
    // The file inside root's directory shows that a refused delete did not empty it first. `moved`
    // was the target of both refused moves, and `own` went with the last row.
    EXPECT_EQ(stat((rootDir + "/f").c_str(), &st), 0);
    EXPECT_NE(stat(home("moved").c_str(), &st), 0);
    EXPECT_NE(stat(own.c_str(), &st), 0);
}

// A modify names its home twice; the provider acts on the instance's Name,
// the audit records the path's: two names that differ once trimmed are
// refused, and neither home changes.
TEST_F(Conformance, ModifyNamingTwoHomesIsRefused) {
    const std::string target = home("target"), decoy = home("decoy");
    // Both belong to the uid the request sends, so ownership gives no reason to refuse either one.
    for (const std::string &dir : {target, decoy}) {
        ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
        ASSERT_EQ(chown(dir.c_str(), 5001, 5001), 0);
    }
    // Builds a sound modify of `property`, then changes the path in the instance's key to `key`.
    // The search text includes the path, so another string key such as CSName is not hit by
    // mistake. With equal arguments the body stays as it was.
    auto named = [&](const std::string &key, const std::string &property) {
        return with(modifyInstanceBody(property, "777", skel()), "<KEYVALUE VALUETYPE=\"string\">" + property,
                    "<KEYVALUE VALUETYPE=\"string\">" + key);
    };
    // The first row shows that this kind of request is carried out when the names agree, so the
    // refusal of the second comes from their difference.
    const std::vector<Row> rows = {
        {"one home", post("ModifyInstance", named(decoy, decoy)), 200, "", kSucceeded},
        {"two homes", post("ModifyInstance", named(decoy, target)), 200, "", 4},
    };
    expectRows(server_->port(), rows);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "the home the provider would have acted on";
    ASSERT_EQ(stat(decoy.c_str(), &st), 0);
    // The 0777 is the work of the first row, which named the decoy twice.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(Conformance, RefusesDocumentsTheStandardsDoNotAllow) {
    // Only the document is edited here, before `post` wraps it in HTTP headers. This test makes no
    // /home/x, yet a sound get of it is expected to succeed, so a refusal below is due to the
    // edit.
    std::string get = getInstanceBody("/home/x");
    // The answers show how far a document got. Broken XML is "not-well-formed", and readable XML
    // of the wrong shape is "not-valid". A doubled key passes both and fails as a CIM error, 4
    // within HTTP 200. The viewer's unclosed document still gets 2, since the rights are checked
    // before the parser runs. Keep the UTF-8 row last, because it is fetched with `rows.back()`
    // below.
    std::vector<Row> rows = {
        {"protocol version 2.0 in the MESSAGE", post("GetInstance", with(get, "PROTOCOLVERSION=\"1.0\"",
             "PROTOCOLVERSION=\"2.0\"")), 501, "unsupported-protocol-version", kNoCimAnswer},
        {"no protocol version", post("GetInstance", with(get, " PROTOCOLVERSION=\"1.0\"", "")), 400,
         "request-not-valid", kNoCimAnswer},
        {"two root elements", post("GetInstance", get + "<CIM></CIM>"), 400, "request-not-well-formed", kNoCimAnswer},
        {"text after the root", post("GetInstance", get + "trailing"), 400, "request-not-well-formed", kNoCimAnswer},
        {"invalid UTF-8 in a value", post("GetInstance", with(get, "/home/x", "/home/\xC3\x28")), 400,
         "request-not-well-formed", kNoCimAnswer},
        {"a control character by reference", post("GetInstance", with(get, "/home/x", "/home/&#1;")), 400,
         "request-not-well-formed", kNoCimAnswer},
        {"another encoding declared", post("GetInstance", with(get, "encoding=\"utf-8\"", "encoding=\"iso-8859-1\"")),
         400, "request-not-well-formed", kNoCimAnswer},
        {"two method calls", post("GetInstance", with(get, "</SIMPLEREQ>", "<IMETHODCALL NAME=\"GetInstance\">"
             "</IMETHODCALL></SIMPLEREQ>")), 400, "request-not-valid", kNoCimAnswer},
        {"an element inside a value", post("GetInstance", with(get, "/home/x", "/home/x<b/>")), 400,
         "request-not-valid", kNoCimAnswer},
        {"a key given twice in another letter case", post("GetInstance", with(get, "</INSTANCENAME>",
             "<KEYBINDING NAME=\"name\"><KEYVALUE VALUETYPE=\"string\">/home/y</KEYVALUE></KEYBINDING></INSTANCENAME>")),
         200, "", 4},
        {"a body the viewer may not send is refused before it is parsed", cimPost("CreateInstance",
             "<?xml version=\"1.0\"?><CIM><MESSAGE ID=\"7\" PROTOCOLVERSION=\"1.0\"><not closed", kViewerAuth), 200, "",
         2},
        {"UTF-8 beyond ASCII, echoed back intact", post("GetInstance", with(get, "/home/x", "/home/\xC3\xA9l\xC3\xA8ve")),
         200, "", kSucceeded},
    };
    expectRows(server_->port(), rows);
    // Comments and processing instructions in a value are no part of it,
    // and the answer names the instance asked for, keys and all.
    struct Echo {
        // `value` is a piece of markup the answer must contain. A processing instruction splits
        // the path into two pieces of text, and `/home/` and `x` must come back joined as
        // `/home/x`.
        std::string request, value;
    } echoes[] = {
        {post("GetInstance", with(get, "/home/x", "/home/x<!-- c -->")), "<VALUE>/home/x</VALUE>"},
        {post("GetInstance", with(get, "/home/x", "/home/<?pi p?>x")), "<VALUE>/home/x</VALUE>"},
        {post("GetInstance", get), "<PROPERTY NAME=\"CSName\" TYPE=\"string\"><VALUE>h</VALUE>"},
    };
    for (const auto &e : echoes) {
        HttpAnswer a = sendRaw(server_->port(), e.request);
        EXPECT_NE(a.body.find(e.value), std::string::npos) << e.value << "\n" << a.body;
    }
    // The table only showed that this request succeeds; sending it again shows that the bytes of
    // the name return unchanged.
    HttpAnswer echoed = sendRaw(server_->port(), rows.back().request);
    EXPECT_NE(echoed.body.find("<VALUE>/home/\xC3\xA9l\xC3\xA8ve</VALUE>"), std::string::npos) << echoed.body;
}

// `request` with its Content-Type header replaced by `type` ("" drops it).
std::string typed(const std::string &request, const std::string &type) {
    // Has to match the header the request builder writes, to the letter. The line break belongs to
    // it, so that dropping the header leaves no blank line, which would end the head early.
    const std::string header = "Content-Type: application/xml; charset=\"utf-8\"\r\n";
    return with(request, header, type.empty() ? "" : "Content-Type: " + type + "\r\n");
}

TEST_F(Conformance, RefusesHttpTheStandardsDoNotAllow) {
    // A complete request, head and body, unlike the bare document in the test before. The edits
    // below change header lines and leave the body as it is.
    std::string get = post("GetInstance", getInstanceBody("/home/x"));
    // Left open so that rows can add headers, and they must supply the blank line that ends the
    // head. It carries no credentials: the rows about sizes are refused without them, and the
    // chunked ones add their own.
    std::string head = "POST /cimom HTTP/1.1\r\nHost: x\r\n";
    // The body is an ordinary single GetInstance, so the refusal can only come from the CIMBatch
    // header.
    std::string batch = with(cimPost("", getInstanceBody("/home/x"), kAdminAuth), "\r\nContent-Length",
                             "\r\nCIMProtocolVersion: 1.0\r\nCIMOperation: MethodCall\r\nCIMBatch: CIMBatch"
                             "\r\nContent-Length");
    std::string manyHeaders;
    // A line is at most 34 bytes long, far below the 8 KiB of the row for a single long line, but
    // together they come to about 1 MB. The refusal is thus for the headers as a whole.
    for (int i = 0; i < 30000; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": 0123456789abcdef\r\n";
    // The NUL row gives the length 16 explicitly, as a plain C string would end at the NUL after
    // "127.0". The transfer coding rows rename Content-Length to X-Length, so that the coding is
    // at fault and not a clash with a length.
    std::vector<Row> rows = {
        {"application/xml without a charset", typed(get, "application/xml"), 200, "", kSucceeded},
        {"text/xml, charset in capitals and unquoted", typed(get, "Text/XML; Charset=UTF-8"), 200, "", kSucceeded},
        {"text/plain", typed(get, "text/plain"), 415, "request-not-valid", kNoCimAnswer},
        {"application/json", typed(get, "application/json"), 415, "request-not-valid", kNoCimAnswer},
        {"another charset", typed(get, "application/xml; charset=\"iso-8859-1\""), 415, "request-not-valid",
         kNoCimAnswer},
        {"no content type", typed(get, ""), 415, "request-not-valid", kNoCimAnswer},
        {"a NUL in a header value", with(get, "Host: 127.0.0.1", std::string("Host: 127.0\0.0.1", 16)), 400,
         "request-not-valid", kNoCimAnswer},
        {"a request URI of 20 KB", "POST /" + std::string(20000, 'c') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414,
         "request-not-valid", kNoCimAnswer},
        {"a header line over 8 KiB", head + "X: " + std::string(9000, 'x') + "\r\n\r\n", 431, "request-not-valid",
         kNoCimAnswer},
        {"30,000 headers", head + manyHeaders + "\r\n", 431, "request-not-valid", kNoCimAnswer},
        {"a MULTIREQ announced in its headers", batch, 501, "multiple-requests-unsupported", kNoCimAnswer},
        {"chunked, then identity on a second line", with(get, "Content-Length", "Transfer-Encoding: chunked\r\n"
             "Transfer-Encoding: identity\r\nX-Length"), 400, "request-not-valid", kNoCimAnswer},
        {"a coding on HTTP/1.0", with(with(get, "HTTP/1.1", "HTTP/1.0"), "Content-Length", "Transfer-Encoding: chunked"
             "\r\nX-Length"), 400, "request-not-valid", kNoCimAnswer},
        {"a blank after a chunk size", head + "Authorization: " + kAdminAuth + "\r\nTransfer-Encoding: chunked\r\n\r\n1 \r\nx\r\n0\r\n\r\n", 400,
         "request-not-valid", kNoCimAnswer},
        {"a blank before a chunk size", head + "Authorization: " + kAdminAuth + "\r\nTransfer-Encoding: chunked\r\n\r\n 1\r\nx\r\n0\r\n\r\n", 400,
         "request-not-valid", kNoCimAnswer},
        // Sent whole before the answer is read: the close lingers, so the
        // answer is not lost to a reset.
        {"an upload over the body limit", post("GetInstance", std::string(4 << 20, ' ')), 413, "request-not-valid",
         kNoCimAnswer},
        {"no Host", with(get, "Host: 127.0.0.1\r\n", ""), 400, "request-not-valid", kNoCimAnswer},
        {"two Host lines", with(get, "Host: 127.0.0.1\r\n", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"), 400,
         "request-not-valid", kNoCimAnswer},
        {"a Host with a blank", with(get, "Host: 127.0.0.1", "Host: a b"), 400, "request-not-valid", kNoCimAnswer},
    };
    expectRows(server_->port(), rows);
}

// A length over the limit is refused when the head ends, not after the
// read timeout spent waiting for a body that will never be accepted.
TEST_F(Conformance, RefusesAnOversizedLengthAtOnce) {
    int fd = connectTo(server_->port());
    // The length is too large for 32 bits, so it must neither wrap to a small number nor be taken
    // for a valid size. Only the head is sent.
    std::string head = "POST /cimom HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n";
    ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
    // Started once the head has been written, so that only the server's delay is measured.
    auto t0 = std::chrono::steady_clock::now();
    HttpAnswer a = parseAnswer(readAll(fd, 20, true));
    close(fd);
    EXPECT_EQ(a.status, 413) << a.head;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// "100 Continue" invites the body: only a client whose credentials pass
// gets it, and one whose credentials fail hears 401 before sending any.
TEST_F(Conformance, InvitesTheBodyOnlyAfterTheCredentialsPass) {
    std::string body = getInstanceBody("/home/x");
    // The two cases differ only in the password, so the credentials alone decide whether the body
    // is invited.
    for (const auto &[auth, status] : {std::pair{kAdminAuth, 200}, {basic(kAdmin.name, "guess"), 401}}) {
        std::string request = cimPost("GetInstance", body, auth, "Expect: 100-continue\r\n");
        // Cuts the body off the end and keeps the blank line and the announced length, leaving the
        // server with a complete head and a body still owed.
        std::string head = request.substr(0, request.size() - body.size());
        int fd = connectTo(server_->port());
        ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
        // Read before any of the body is sent. A server that waited for the body in silence would
        // fail here.
        std::string first = readAll(fd, 10, true);
        SCOPED_TRACE(auth);
        if (status == 401) {
            EXPECT_EQ(parseAnswer(first).status, 401) << first;
        } else {
            EXPECT_TRUE(first.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << first;
            ASSERT_EQ(write(fd, body.data(), body.size()), ssize_t(body.size()));
            // Drops the interim answer, which ends at its blank line, and keeps whatever followed
            // it in the same read. If only "100 Continue" had arrived, the part kept is empty and
            // the final answer comes wholly from the second read.
            std::string rest = first.substr(first.find("\r\n\r\n") + 4) + readAll(fd, 10, true);
            EXPECT_EQ(parseAnswer(rest).status, 200) << rest;
        }
        close(fd);
    }
}

} // namespace
} // namespace servetest
