// ServeTest.cpp: "cimom serve" over loopback: what each kind of request is
// answered with (good, unauthenticated, malformed, oversize, unknown), the
// login guard and cache, the audit trail, idle, slow and trickling clients
// and the connection limits, HTTPS, a port in use and the stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <httplib.h>

#include "serveFixture.h"
#include "tree.h"

namespace servetest {
namespace {

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "creates directories for other users: needs root";
    }
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->stop(), 0) << server_->errors();
        }
    }
    ServeProcess &start(const std::vector<std::string> &settings = {}) {
        server_ = std::make_unique<ServeProcess>(settings);
        return *server_;
    }
    std::string home(const std::string &name) const { return server_->dir() + "/home/" + name; }
    std::string skel() const { return server_->dir() + "/skel"; }

    std::unique_ptr<ServeProcess> server_;
};

const std::string kAdminAuth = basic(kAdmin.name, kAdmin.password);

// A path as the audit trail quotes it: a newline as \x0a.
std::string quotedPath(std::string path) {
    for (size_t at; (at = path.find('\n')) != std::string::npos;) path.replace(at, 1, "\\x0a");
    return "\"" + path + "\"";
}

struct AnswerCase {
    const char *what;
    std::string request;
    int status;
    std::string cimError; // the CIMError header, or a text the body holds
};

void expectAnswers(int port, const std::vector<AnswerCase> &cases) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        HttpAnswer a = sendRaw(port, c.request);
        EXPECT_EQ(a.status, c.status) << a.head << a.body;
        if (c.status == 200) {
            EXPECT_EQ(a.header("CIMOperation"), "MethodResponse");
            EXPECT_TRUE(a.body.starts_with("<?xml")) << a.body;
            EXPECT_NE(a.body.find(c.cimError), std::string::npos) << a.body;
        } else if (c.status != 401) {
            EXPECT_EQ(a.header("CIMError"), c.cimError) << a.head;
        }
    }
}

// Every log the server writes: its standard error, the persistent log and
// what it sent to syslog.
std::string everyLog(ServeProcess &s) {
    std::string all = s.errors() + s.fileText("cimom.log");
    for (const auto &line : s.syslogLines()) all += line + "\n";
    return all;
}

void expectNoCredentials(ServeProcess &s, const std::vector<std::string> &passwords) {
    std::string all = everyLog(s);
    for (const auto &p : passwords) {
        EXPECT_EQ(all.find(p), std::string::npos) << p << " in\n" << all;
        EXPECT_EQ(all.find(basic(kAdmin.name, p).substr(6)), std::string::npos) << "the Basic value of " << p;
    }
}

TEST_F(Serve, AnswersEachKindOfRequest) {
    ServeProcess &s = start({"--max-body-bytes", "65536"});
    std::string path = home("a&b<1>");
    std::string get = getInstanceBody("/nowhere");
    std::string notCim = "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"></CIM>";
    std::string multi = "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" "
                        "PROTOCOLVERSION=\"1.0\"><MULTIREQ></MULTIREQ></MESSAGE></CIM>";
    std::string huge = cimBody("GetInstance", std::string(70000, ' '));
    std::string otherNs = cimBody("GetClass", "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"X\"/></IPARAMVALUE>",
                                  "<NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"other\"/>");
    std::string method = "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"9\" "
                         "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><METHODCALL NAME=\"Reboot\"><LOCALINSTANCEPATH>"
                         "<LOCALNAMESPACEPATH><NAMESPACE NAME=\"root\"/><NAMESPACE NAME=\"cimv2\"/>"
                         "</LOCALNAMESPACEPATH>" + keyBindings("/x") + "</LOCALINSTANCEPATH></METHODCALL>"
                         "</SIMPLEREQ></MESSAGE></CIM>";
    std::vector<AnswerCase> cases = {
        {"create with unescaped & and <", cimPost("CreateInstance", createInstanceBody(path, "750", skel()), kAdminAuth),
         200, "<KEYVALUE VALUETYPE=\"string\">" + s.dir() + "/home/a&amp;b&lt;1&gt;</KEYVALUE>"},
        {"create again: the provider's refusal", cimPost("CreateInstance", createInstanceBody(path, "750", skel()), kAdminAuth),
         200, "<ERROR CODE=\"11\" DESCRIPTION=\"Directory path already exists [provider function: performCreateHomeDir]\""},
        {"get", cimPost("GetInstance", getInstanceBody(path), kAdminAuth), 200,
         "<PROPERTY NAME=\"groupPerms\" TYPE=\"string\"><VALUE>5</VALUE></PROPERTY>"},
        {"get class", cimPost("GetClass", cimBody("GetClass", "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME "
                                                             "NAME=\"Vellmar_UserHomeDirectory\"/></IPARAMVALUE>"),
                              kAdminAuth),
         200, "<PROPERTY NAME=\"newPathName\" TYPE=\"string\"><QUALIFIER NAME=\"Description\""},
        {"enumeration refused", cimPost("EnumerateInstances", cimBody("EnumerateInstances",
             "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"Vellmar_UserHomeDirectory\"/></IPARAMVALUE>"), kAdminAuth),
         200, "<ERROR CODE=\"7\""},
        {"query refused", cimPost("ExecQuery", cimBody("ExecQuery",
             "<IPARAMVALUE NAME=\"QueryLanguage\"><VALUE>WQL</VALUE></IPARAMVALUE><IPARAMVALUE NAME=\"Query\">"
             "<VALUE>SELECT * FROM Vellmar_UserHomeDirectory</VALUE></IPARAMVALUE>"), kAdminAuth),
         200, "<ERROR CODE=\"7\""},
        {"method refused", cimPost("Reboot", method, kAdminAuth, "", "root%2Fcimv2%3AVellmar_UserHomeDirectory"), 200,
         "<METHODRESPONSE NAME=\"Reboot\"><ERROR CODE=\"7\""},
        {"unknown operation", cimPost("Frobnicate", cimBody("Frobnicate", ""), kAdminAuth), 200, "<ERROR CODE=\"7\""},
        {"other namespace", cimPost("GetClass", otherNs, kAdminAuth, "", "root%2Fother"), 200, "<ERROR CODE=\"3\""},
        {"CIMObject disagrees", cimPost("GetClass", otherNs, kAdminAuth), 400, "header-mismatch"},
        {"viewer may not delete", cimPost("DeleteInstance", deleteInstanceBody(path), basic(kViewer.name, kViewer.password)),
         200, "<ERROR CODE=\"2\" DESCRIPTION=\"Access denied: this operation needs the right "
              "vellmar.admin.usermgr.manage\""},
        {"no credentials", cimPost("GetInstance", get, ""), 401, ""},
        {"wrong password", cimPost("GetInstance", get, basic(kAdmin.name, "nope")), 401, ""},
        {"not XML", cimPost("GetInstance", "<CIM><oops", kAdminAuth), 400, "request-not-well-formed"},
        {"XML but no request", cimPost("GetInstance", notCim, kAdminAuth), 400, "request-not-valid"},
        {"multiple requests", cimPost("GetInstance", multi, kAdminAuth), 501, "multiple-requests-unsupported"},
        {"no CIM headers", cimPost("", get, kAdminAuth), 400, "unsupported-operation"},
        {"CIMMethod disagrees", cimPost("DeleteInstance", get, kAdminAuth), 400, "header-mismatch"},
        {"protocol version 2", cimPost("GetInstance", get, kAdminAuth, "CIMProtocolVersion: 2.0\r\n"), 501,
         "unsupported-protocol-version"},
        {"body over the limit", cimPost("GetInstance", huge, kAdminAuth), 413, "request-not-valid"},
        {"GET", "GET /cimom HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 501, "unsupported-operation"},
        {"M-POST", "M-POST /cimom HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 501,
         "unsupported-operation"},
        {"header line over 8 KiB", "POST /cimom HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", 431,
         "request-not-valid"},
        {"delete", cimPost("DeleteInstance", deleteInstanceBody(path), kAdminAuth), 200,
         "<IMETHODRESPONSE NAME=\"DeleteInstance\"></IMETHODRESPONSE>"},
    };
    expectAnswers(s.port(), cases);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << "deleted";
    expectNoCredentials(s, {kAdmin.password, "nope"});
}


using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The fault: a holder of one account interleaved its own good logins with
// guesses at another, and each good login cleared the address's count; and
// five guesses a minute kept the other account out altogether. Now the
// guesses wait longer and longer, the waits hold no worker, and the
// account's own password still gets in once the wait is over.
TEST_F(Serve, GuessesWaitLongerEachTimeAndNeverLockTheAccountOut) {
    ServeProcess &s = start({"--threads", "1", "--login-free-failures", "2", "--login-delay-max", "2"});
    std::string get = getInstanceBody("/nowhere");
    std::string viewer = cimPost("GetInstance", get, basic(kViewer.name, kViewer.password));
    std::vector<std::string> guesses = {"guess-1", "guess-2", "guess-3", "guess-4"};
    auto start = Clock::now();
    for (const auto &g : guesses) {
        EXPECT_EQ(sendRaw(s.port(), viewer, "127.0.0.2").status, 200);
        EXPECT_EQ(sendRaw(s.port(), cimPost("GetInstance", get, basic(kAdmin.name, g)), "127.0.0.2").status, 401);
    }
    double took = millisSince(start);
    std::printf("login guard: 4 guesses between good logins of another account took %.0f ms\n", took);
    // Waits of 1 s and 2 s after the second and the third failure.
    EXPECT_GE(took, 2800) << "the other account's good logins cleared the count";

    // While a guess waits its turn, the one worker serves others.
    std::thread guess([&] {
        EXPECT_EQ(sendRaw(s.port(), cimPost("GetInstance", get, basic(kAdmin.name, "guess-5")), "127.0.0.2").status,
                  401);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    EXPECT_EQ(sendRaw(s.port(), viewer, "127.0.0.3").status, 200);
    EXPECT_LT(millisSince(t0), 500) << "a waiting login held the worker";
    guess.join();
    guesses.push_back("guess-5");

    t0 = Clock::now();
    EXPECT_EQ(sendRaw(s.port(), cimPost("GetInstance", get, kAdminAuth), "127.0.0.2").status, 200);
    EXPECT_LT(millisSince(t0), 4000) << "the account is locked out";
    EXPECT_NE(s.errors().find("failed login for user \"admin\" from 127.0.0.2"), std::string::npos) << s.errors();
    guesses.push_back(kAdmin.password);
    expectNoCredentials(s, guesses);
}

// A kept-alive connection that sends the login PAM accepted a moment ago
// is not checked again until the cache time is over: a password changed
// in between shows when.
// A login PAM accepted is taken again, on any connection, for the cache
// time only; then PAM decides again.
TEST_F(Serve, ChecksALoginOnceForTheCacheTime) {
    ServeProcess &s = start({"--login-cache-seconds", "2"});
    std::string keep = cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth);
    keep.replace(keep.find("Connection: close"), 17, "Connection: Keep-Alive");
    int fd = connectTo(s.port());
    auto ask = [&] {
        EXPECT_EQ(write(fd, keep.data(), keep.size()), ssize_t(keep.size()));
        return parseAnswer(readAll(fd, 10, true)).status;
    };
    auto t0 = Clock::now();
    EXPECT_EQ(ask(), 200);
    std::ofstream(s.dir() + "/passdb") << kAdmin.name << ":changed-pw:wbem\n"
                                       << kViewer.name << ":" << kViewer.password << ":wbem\n";
    EXPECT_EQ(sendRaw(s.port(), cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth)).status, 200)
        << "a new connection with the login checked a moment ago";
    EXPECT_EQ(ask(), 200) << "the checked login";
    EXPECT_EQ(sendRaw(s.port(), cimPost("GetInstance", getInstanceBody("/nowhere"), basic(kAdmin.name, "changed-pw")))
                  .status,
              200)
        << "PAM sees the new password";
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(2300));
    EXPECT_EQ(ask(), 401) << "checked again after the cache time";
    close(fd);
    expectNoCredentials(s, {kAdmin.password, "changed-pw"});
}

// The audit trail: one syslog line, facility authpriv, for every change
// asked for and every failed login, with user, address, paths and outcome.
TEST_F(Serve, RecordsEveryChangeAndFailedLoginInTheAuditTrail) {
    ServeProcess &s = start();
    std::string path = home("ann"), moved = home("moved\nann");
    std::string move = modifyInstanceBody(path, "700", skel());
    move.replace(move.find("</INSTANCE>"), 0, property("newPathName", "string", moved));
    const std::string viewer = basic(kViewer.name, kViewer.password), decoy = home("decoy");
    // The path names one home, the instance (which the provider acts on) another.
    const std::string twoNames = cimBody("ModifyInstance", "<IPARAMVALUE NAME=\"ModifiedInstance\"><VALUE.NAMEDINSTANCE>" +
        keyBindings(decoy) + "<INSTANCE CLASSNAME=\"Vellmar_UserHomeDirectory\">" + instanceProperties(path, "777", skel()) +
        "</INSTANCE></VALUE.NAMEDINSTANCE></IPARAMVALUE>");
    std::string noGroup = createInstanceBody(decoy, "750", skel());
    const std::string group = "\"primaryGroup\" TYPE=\"string\"><VALUE>5001";
    noGroup.replace(noGroup.find(group), group.size(), "\"primaryGroup\" TYPE=\"string\"><VALUE>nogrp");
    std::vector<AnswerCase> cases = {
        {"create", cimPost("CreateInstance", createInstanceBody(path, "750", skel()), kAdminAuth), 200, "INSTANCENAME"},
        {"create again", cimPost("CreateInstance", createInstanceBody(path, "750", skel()), kAdminAuth), 200, "<ERROR"},
        {"modify naming two homes", cimPost("ModifyInstance", twoNames, kAdminAuth), 200, "<ERROR CODE=\"4\""},
        {"create for a group nobody has", cimPost("CreateInstance", noGroup, kAdminAuth), 200, "<ERROR CODE=\"4\""},
        {"move", cimPost("ModifyInstance", move, kAdminAuth), 200, "IMETHODRESPONSE"},
        {"delete, not allowed", cimPost("DeleteInstance", deleteInstanceBody(moved), viewer), 200, "<ERROR CODE=\"2\""},
        {"read: not a change", cimPost("GetInstance", getInstanceBody(moved), kAdminAuth), 200, "INSTANCE"},
        {"wrong password", cimPost("GetInstance", getInstanceBody(moved), basic(kAdmin.name, "nope")), 401, ""},
        {"delete", cimPost("DeleteInstance", deleteInstanceBody(moved), kAdminAuth), 200, "IMETHODRESPONSE"},
    };
    expectAnswers(s.port(), cases);
    const std::string a = "address=127.0.0.1 ", q = "\"";
    std::vector<std::string> expected = {
        "<85>", "create user=\"admin\" " + a + "path=" + q + path + q + " outcome=done",
        "<84>", "create user=\"admin\" " + a + "path=" + q + path + q +
                    " outcome=refused status=11 reason=\"Directory path already exists [provider function: "
                    "performCreateHomeDir]\"",
        "<84>", "modify user=\"admin\" " + a + "path=" + q + path + q + " outcome=refused status=4 reason=\"the " +
                    "instance's Name '" + path + "' and its path's Name key '" + decoy + "' name different directories\"",
        "<84>", "create user=\"admin\" " + a + "path=" + q + decoy + q +
                    " outcome=refused status=4 reason=\"primaryGroup 'nogrp' names no group\"",
        "<85>", "modify user=\"admin\" " + a + "path=" + q + path + q + " new-path=" + quotedPath(moved) +
                    " outcome=done",
        // Refused before its body was parsed: the path was never read.
        "<84>", "delete user=\"viewer\" " + a + "path=\"\"" +
                    " outcome=refused status=2 reason=\"Access denied: this operation needs the right "
                    "vellmar.admin.usermgr.manage\"",
        "<84>", "login-failed user=\"admin\" address=127.0.0.1",
        "<85>", "delete user=\"admin\" " + a + "path=" + quotedPath(moved) + " outcome=done",
    };
    std::vector<std::string> lines = s.syslogLines();
    std::vector<std::string> audit;
    for (const auto &l : lines)
        if (l.find("cimom[") != std::string::npos) audit.push_back(l);
    ASSERT_EQ(audit.size(), expected.size() / 2) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < audit.size(); ++i) {
        EXPECT_TRUE(audit[i].starts_with(expected[2 * i])) << audit[i];
        EXPECT_TRUE(audit[i].ends_with("]: " + expected[2 * i + 1])) << audit[i] << "\nexpected\n" << expected[2 * i + 1];
    }
    expectNoCredentials(s, {kAdmin.password, kViewer.password, "nope"});
}

TEST_F(Serve, ClosesOnSilentClientsAndStillServesTheOthers) {
    ServeProcess &s = start({"--read-timeout", "1", "--threads", "3"});
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connectTo(s.port()));
    int partial = connectTo(s.port());
    const char half[] = "POST /cimom HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(write(partial, half, sizeof half - 1), ssize_t(sizeof half - 1));
    idle.push_back(partial);

    auto t0 = std::chrono::steady_clock::now();
    HttpAnswer a = sendRaw(s.port(), cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth));
    EXPECT_EQ(a.status, 200);
    for (int fd : idle) {
        std::string rest = readAll(fd, 10);
        EXPECT_EQ(rest.find("200 OK"), std::string::npos) << rest;
        close(fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
}

// Each byte comes well inside the read timeout; the request as a whole
// does not, and headers without end run out of their budget.
TEST_F(Serve, DropsARequestThatTricklesInOrNeverEnds) {
    ServeProcess &s = start({"--read-timeout", "1", "--request-timeout", "2"});
    int trickle = connectTo(s.port());
    std::string request = cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth);
    auto t0 = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (; sent < request.size(); ++sent) {
        pollfd p{trickle, POLLIN, 0};
        if (poll(&p, 1, 250) > 0 || write(trickle, &request[sent], 1) != 1) break;
    }
    EXPECT_LT(sent, request.size()) << "the whole request got through";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Ended without an answer: once answered, the connection used to be
    // read on, and the same client started its next slow request.
    EXPECT_EQ(readAll(trickle, 5), "");
    close(trickle);

    int endless = connectTo(s.port());
    std::string head = "POST /cimom HTTP/1.1\r\nHost: x\r\n", line = "X-Filler: " + std::string(100, 'f') + "\r\n";
    ASSERT_EQ(write(endless, head.data(), head.size()), ssize_t(head.size()));
    size_t total = 0;
    while (total < (16u << 20) && send(endless, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size()))
        total += line.size();
    EXPECT_LT(total, 16u << 20) << "the server kept reading headers";
    close(endless);
    EXPECT_EQ(sendRaw(s.port(), request).status, 200);
}

// The slowest of `count` GetInstance round trips, each on a new connection.
double slowestGetInstance(int port, int count) {
    std::string request = cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth);
    double slowest = 0;
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        EXPECT_EQ(sendRaw(port, request).status, 200);
        slowest = std::max(slowest, millisSince(t0));
    }
    return slowest;
}

// Two workers against 64 silent connections, 16 that trickle and are
// opened again as they drop, and 16 TLS ones that never shake hands:
// none of them holds a worker, so a real client is answered at once.
TEST_F(Serve, IdleAndTricklingConnectionsHoldNoWorker) {
    ServeProcess &s = start({"--threads", "2", ServeProcess::kHttps});
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(connectTo(s.port(), "127.0.0.5"));
    for (int i = 0; i < 16; ++i) idle.push_back(connectTo(s.httpsPort(), "127.0.0.5"));
    Tricklers trickling(s.port(), 16, "127.0.0.6", std::chrono::milliseconds(50),
                        cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double slowest = slowestGetInstance(s.port(), 20);
    std::printf("starvation: 80 idle and 16 trickling connections, 2 workers: slowest of 20 answers %.1f ms\n",
                slowest);
    // The fault this guards against cost seconds a request.
    EXPECT_LT(slowest, 1000);
    for (int fd : idle) EXPECT_GE(fd, 0);
    for (int fd : idle) close(fd);
}

// A kept-alive connection: every answer in one piece (no 40 ms wait for a
// delayed acknowledgement), headers that say how many requests are left,
// and "Connection: close" honoured.
TEST_F(Serve, KeepsConnectionsAliveTruthfullyAndAnswersWithoutDelay) {
    ServeProcess &s = start({"--keep-alive-timeout", "3"});
    std::string request = cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth);
    std::string keep = request;
    keep.replace(keep.find("Connection: close"), 17, "Connection: Keep-Alive, TE");
    int fd = connectTo(s.port());
    constexpr int kRequests = 20;
    auto t0 = Clock::now();
    for (int i = 1; i <= kRequests; ++i) {
        ASSERT_EQ(write(fd, keep.data(), keep.size()), ssize_t(keep.size()));
        HttpAnswer a = parseAnswer(readAll(fd, 10, true));
        ASSERT_EQ(a.status, 200) << i;
        EXPECT_EQ(a.header("Keep-Alive"), "timeout=3, max=" + std::to_string(100 - i));
        EXPECT_EQ(a.header("Connection"), "");
    }
    double each = millisSince(t0) / kRequests;
    std::printf("keep-alive: %d requests on one connection, %.2f ms each\n", kRequests, each);
    EXPECT_LT(each, 30) << "an answer waited for a delayed acknowledgement";
    ASSERT_EQ(write(fd, request.data(), request.size()), ssize_t(request.size()));
    std::string rest = readAll(fd, 10);
    EXPECT_EQ(parseAnswer(rest).header("Connection"), "close");
    EXPECT_TRUE(wholeAnswer(rest)) << "closed after the answer";
    close(fd);

    int silent = connectTo(s.port());
    t0 = Clock::now();
    EXPECT_EQ(readAll(silent, 10), "");
    EXPECT_NEAR(millisSince(t0), 3000, 1000) << "the idle limit";
    close(silent);
}

// Over the per-address limit a connection of that address gives way: one
// without a login first (a half-sent head), else the oldest idle one; when
// every one carries a logged-in client's request, the newcomer is told to
// come back later. Other addresses are not affected.
TEST_F(Serve, LimitsConnectionsPerAddress) {
    ServeProcess &s = start({"--max-connections-per-address", "4"});
    std::string request = cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth);
    std::string keep = request;
    keep.replace(keep.find("Connection: close"), 17, "Connection: keep-alive");
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(connectTo(s.port(), "127.0.0.7"));
        ASSERT_EQ(write(idle.back(), keep.data(), keep.size()), ssize_t(keep.size()));
        ASSERT_EQ(parseAnswer(readAll(idle.back(), 5, true)).status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(sendRaw(s.port(), request, "127.0.0.7").status, 200);
    EXPECT_EQ(readAll(idle[0], 5), "") << "the oldest idle connection was closed";
    pollfd p{idle[1], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "the others stay";
    for (int fd : idle) close(fd);

    const char half[] = "POST /cimom HTTP/1.1\r\nHost: x\r\n";
    std::vector<int> halfHeads;
    for (int i = 0; i < 4; ++i) {
        halfHeads.push_back(connectTo(s.port(), "127.0.0.10"));
        ASSERT_EQ(write(halfHeads.back(), half, sizeof half - 1), ssize_t(sizeof half - 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sendRaw(s.port(), request, "127.0.0.10").status, 200) << "a head without a login gives way";
    for (int fd : halfHeads) close(fd);

    std::vector<int> busy;
    std::string halfBody = request.substr(0, request.size() - 10);
    for (int i = 0; i < 4; ++i) {
        busy.push_back(connectTo(s.port(), "127.0.0.8"));
        ASSERT_EQ(write(busy.back(), halfBody.data(), halfBody.size()), ssize_t(halfBody.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    HttpAnswer refused = sendRaw(s.port(), request, "127.0.0.8");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Retry-After"), "5");
    EXPECT_EQ(sendRaw(s.port(), request, "127.0.0.9").status, 200);
    for (int fd : busy) close(fd);
}

// A stop closes what is idle or half-read at once and waits only for
// requests being run: a create copying a large skeleton completes and is
// answered, and trickling clients do not hold the stop up.
TEST_F(Serve, OnSigtermFinishesTheRequestsBeingRunAndNoOthers) {
    ServeProcess &s = start();
    std::string big = s.dir() + "/bigskel";
    mkdir(big.c_str(), 0755);
    for (int i = 0; i < 3000; ++i) std::ofstream(big + "/f" + std::to_string(i)) << i;
    Tricklers trickling(s.port(), 64, "127.0.0.10", std::chrono::milliseconds(50),
                        cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth));
    std::string create = cimPost("CreateInstance", createInstanceBody(home("big"), "750", big), kAdminAuth);
    int fd = connectTo(s.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(write(fd, create.data(), create.size()), ssize_t(create.size()));
    struct stat st;
    for (int i = 0; i < 5000 && stat(home("big").c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the create has begun
    s.terminate();
    HttpAnswer a = parseAnswer(readAll(fd, 20, true));
    // Timed from the create's answer: how long the create takes is the
    // machine's affair, what the stop waits for after it is the server's.
    auto answered = Clock::now();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.find("<ERROR"), std::string::npos) << a.body;
    close(fd);
    EXPECT_EQ(s.stop(), 0) << s.errors();
    double took = millisSince(answered);
    std::printf("stop: with 64 trickling connections, %.0f ms after the running create was answered\n", took);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(stat((home("big") + "/f2999").c_str(), &st), 0) << "the create ran to its end";
    EXPECT_NE(s.errors().find("stopping on signal 15"), std::string::npos);
}

TEST_F(Serve, ServesHttpsWithTheGivenCertificate) {
    ServeProcess &s = start({ServeProcess::kHttps});
    int httpsPort = s.httpsPort();
    httplib::SSLClient client("127.0.0.1", httpsPort);
    client.set_ca_cert_path((s.dir() + "/cert.pem").c_str());
    client.enable_server_certificate_verification(true);
    client.set_basic_auth(kAdmin.name, kAdmin.password);
    httplib::Headers headers = {{"CIMOperation", "MethodCall"}, {"CIMMethod", "GetInstance"},
                                {"CIMObject", "root/cimv2"}};
    auto res = client.Post("/cimom", headers, getInstanceBody(s.dir() + "/home/none"), "application/xml");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<PROPERTY NAME=\"homeDirForceModify\" TYPE=\"boolean\"><VALUE>TRUE</VALUE>"),
              std::string::npos)
        << res->body;
    EXPECT_EQ(sendRaw(httpsPort, cimPost("GetInstance", getInstanceBody("/x"), kAdminAuth)).status, 0)
        << "plain HTTP on the HTTPS port";
}

// What `openssl s_client` says after its handshake with the server.
std::string handshakeReport(int port, const std::string &options) {
    std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options +
                          " </dev/null 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> out(popen(command.c_str(), "r"), pclose);
    std::string text;
    char buf[4096];
    for (size_t n; out && (n = fread(buf, 1, sizeof buf, out.get())) > 0;) text.append(buf, n);
    return text;
}

// The rest of the report's line after `label`, or "" when it has none.
std::string reportLine(const std::string &report, const std::string &label) {
    size_t at = report.find(label);
    if (at == std::string::npos) return "";
    at += label.size();
    return report.substr(at, report.find('\n', at) - at);
}

// What `openssl s_client` agrees with the server on: the suite, or "" when
// the handshake fails.
std::string agreedSuite(int port, const std::string &options) {
    std::string suite = reportLine(handshakeReport(port, options), ", Cipher is ");
    return suite == "(NONE)" ? "" : suite;
}

// TLS 1.2 only with forward-secret key exchange and authenticated
// encryption, in the server's order whatever the client lists first;
// TLS 1.3 as the library has it.
TEST_F(Serve, ChoosesTlsSuitesInItsOwnOrder) {
    ServeProcess &s = start({ServeProcess::kHttps});
    struct Case {
        const char *options;
        const char *suite;
    } cases[] = {
        {"-tls1_2 -cipher AES128-SHA", ""},
        {"-tls1_2 -cipher AES128-GCM-SHA256", ""},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA", ""},
        {"-tls1_2 -cipher AES128-SHA:ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"-tls1_3", "TLS_AES_256_GCM_SHA384"},
        {"-tls1_1", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(agreedSuite(s.httpsPort(), c.options), c.suite) << c.options;
}

// The key exchange is X25519, else P-256, whatever the client offers first;
// a client with neither gets no session.
TEST_F(Serve, ChoosesKeyExchangeInItsOwnOrder) {
    ServeProcess &s = start({ServeProcess::kHttps});
    struct Case {
        const char *options;
        const char *key; // the start of s_client's "Server Temp Key"
    } cases[] = {
        {"-tls1_3 -groups P-384:X25519", "X25519"},
        {"-tls1_3 -groups P-384:P-521:P-256", "ECDH, prime256v1"},
        {"-tls1_2 -groups P-384:X25519", "X25519"},
        {"-tls1_2 -groups P-521:P-256", "ECDH, prime256v1"},
        {"-tls1_3 -groups P-384", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reportLine(handshakeReport(s.httpsPort(), c.options), "Server Temp Key: ").substr(0, strlen(c.key)),
                  c.key)
            << c.options;
}

TEST_F(Serve, RefusesToStartOnABadSetUp) {
    // Policies and keys others could write or read.
    wbemtest::ScratchDir scratch;
    const std::string d = scratch.path();
    wbemtest::makeDir(d + "/open", 0777);
    for (const auto &[name, mode] : {std::pair{"policy-0666", 0666}, {"open/policy", 0644}, {"key-0640", 0640},
                                    {"key-users", 0600}})
        ASSERT_TRUE(wbemtest::writeFile(d + "/" + name, "nobody: *\n", mode)) << name;
    ASSERT_EQ(chown((d + "/key-users").c_str(), wbemtest::kNobody, wbemtest::kNobody), 0);
    auto withKey = [&](const char *key) {
        return std::vector<std::string>{"--certificate", d + "/cert.pem", "--https-port", "1", "--private-key", d + key};
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;
    } cases[] = {
        {{"--http-address", "0.0.0.0"}, 2, "carry passwords in the clear"},
        {{"--certificate", "/nonexistent/cert.pem", "--private-key", "/nonexistent/key.pem", "--https-port", "1"},
         1, "cannot use certificate /nonexistent/cert.pem with key /nonexistent/key.pem: "
            "/nonexistent/cert.pem: No such file or directory"},
        {{"--bogus"}, 2, "bogus"},
        {{"--policy-file", d + "/policy-0666"}, 1,
         "cimom serve: the policy file " + d + "/policy-0666 may not be trusted: " + d +
             "/policy-0666 may be written by group or others; not starting"},
        {{"--policy-file", d + "/open/policy"}, 1,
         "the policy file " + d + "/open/policy may not be trusted: " + d + "/open may be written by group or others"},
        {withKey("/key-0640"), 1,
         "group or others may read or write the private key " + d + "/key-0640 (mode 0640); not starting"},
        {withKey("/key-users"), 1,
         "the private key " + d + "/key-users belongs to uid 65534, neither root nor the running user"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {WBEM_CIMOM_PATH, "serve", "--log-file", "/dev/null", "--http-port",
                                         std::to_string(freePort())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string cmd;
        for (const auto &a : args) cmd += "'" + a + "' ";
        FILE *p = popen((cmd + "2>&1").c_str(), "r");
        std::string out = readAll(fileno(p), 20);
        EXPECT_EQ(WEXITSTATUS(pclose(p)), c.status) << cmd << out;
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
    }
}

// A second server on a port in use must not start beside the first and
// split its requests; it says why it cannot listen.
TEST_F(Serve, RefusesAPortAlreadyInUse) {
    ServeProcess &s = start();
    std::string cmd = std::string("'") + WBEM_CIMOM_PATH + "' serve --log-file /dev/null --http-port " +
                      std::to_string(s.port()) + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out = readAll(fileno(p), 20);
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 1) << out;
    EXPECT_NE(out.find("cannot listen on http://127.0.0.1:" + std::to_string(s.port()) + ": Address already in use"),
              std::string::npos)
        << out;
    EXPECT_EQ(sendRaw(s.port(), cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth)).status, 200);
}

} // namespace
} // namespace servetest
