// ServeTest.cpp: "cimom serve" over loopback: what each kind of request is
// answered with (good, unauthenticated, malformed, oversize, unknown), the
// login lockout, slow clients, HTTPS and the clean stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <httplib.h>

#include "serveFixture.h"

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

TEST_F(Serve, AnswersEachKindOfRequest) {
    ServeProcess &s = start({"--max-body-bytes", "65536"});
    std::string path = home("a&b<c>");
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
         200, "<KEYVALUE VALUETYPE=\"string\">" + s.dir() + "/home/a&amp;b&lt;c&gt;</KEYVALUE>"},
        {"create again: the provider's refusal", cimPost("CreateInstance", createInstanceBody(path, "750", skel()), kAdminAuth),
         200, "<ERROR CODE=\"4\" DESCRIPTION=\"Directory path already exists (performCreateHomeDir)\""},
        {"get", cimPost("GetInstance", getInstanceBody(path), kAdminAuth), 200,
         "<PROPERTY NAME=\"groupPerms\" TYPE=\"string\"><VALUE>5</VALUE></PROPERTY>"},
        {"get class", cimPost("GetClass", cimBody("GetClass", "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME "
                                                             "NAME=\"Vellmar_UserHomeDirectory\"/></IPARAMVALUE>"),
                              kAdminAuth),
         200, "<PROPERTY NAME=\"newPathName\" TYPE=\"string\"></PROPERTY>"},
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
         200, "<ERROR CODE=\"2\" DESCRIPTION=\"Access denied\""},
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
        {"header line over 8 KiB", "POST /cimom HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", 400,
         "request-not-valid"},
        {"delete", cimPost("DeleteInstance", deleteInstanceBody(path), kAdminAuth), 200,
         "<IMETHODRESPONSE NAME=\"DeleteInstance\"></IMETHODRESPONSE>"},
    };
    expectAnswers(s.port(), cases);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << "deleted";
    EXPECT_EQ(s.errors().find(kAdmin.password), std::string::npos);
}

TEST_F(Serve, LocksOutAnAddressAfterFailedLoginsAndOnlyThatAddress) {
    ServeProcess &s = start({"--login-failure-limit", "3", "--login-lockout-seconds", "60"});
    std::string good = cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth);
    std::string bad = cimPost("GetInstance", getInstanceBody("/nowhere"), basic(kAdmin.name, "guess"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sendRaw(s.port(), bad, "127.0.0.2").status, 401);
    EXPECT_EQ(sendRaw(s.port(), good, "127.0.0.2").status, 401) << "locked out";
    EXPECT_EQ(sendRaw(s.port(), good, "127.0.0.1").status, 200);
    EXPECT_NE(s.errors().find("too many failed logins from 127.0.0.2"), std::string::npos) << s.errors();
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
    EXPECT_EQ(readAll(trickle, 5).find("200 OK"), std::string::npos);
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

TEST_F(Serve, OnSigtermFinishesTheRequestInFlightThenStops) {
    ServeProcess &s = start();
    std::string request = cimPost("GetInstance", getInstanceBody("/nowhere"), kAdminAuth);
    int fd = connectTo(s.port());
    size_t half = request.size() / 2;
    ASSERT_EQ(write(fd, request.data(), half), ssize_t(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.terminate();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(connectTo(s.port()), -1) << "still taking connections";
    ASSERT_EQ(write(fd, request.data() + half, request.size() - half), ssize_t(request.size() - half));
    EXPECT_EQ(parseAnswer(readAll(fd, 10, true)).status, 200);
    close(fd);
    EXPECT_EQ(s.stop(), 0) << s.errors();
    EXPECT_NE(s.errors().find("stopping on signal 15"), std::string::npos);
}

// A certificate for 127.0.0.1 made with the openssl program.
void makeCertificate(const std::string &dir) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      dir + "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST_F(Serve, ServesHttpsWithTheGivenCertificate) {
    wbemtest::ScratchDir certs;
    makeCertificate(certs.path());
    ServeProcess &s = start({"--https-port", ServeProcess::kHttpsPort, "--certificate",
                             certs.path() + "/cert.pem", "--private-key", certs.path() + "/key.pem"});
    int httpsPort = s.httpsPort();
    httplib::SSLClient client("127.0.0.1", httpsPort);
    client.set_ca_cert_path((certs.path() + "/cert.pem").c_str());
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

TEST_F(Serve, RefusesToStartOnABadSetUp) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *error;
    } cases[] = {
        {{"--http-address", "0.0.0.0"}, 2, "carry passwords in the clear"},
        {{"--certificate", "/nonexistent/cert.pem", "--private-key", "/nonexistent/key.pem", "--https-port", "1"},
         1, "cannot use certificate"},
        {{"--bogus"}, 2, "bogus"},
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

} // namespace
} // namespace servetest
