// LoadTest.cpp: sixteen clients at once against one "cimom serve" for a
// bounded time, each creating, reading, re-permissioning and deleting home
// directories of its own. Every answer must be well-formed and say what the
// request did, and nothing may be left behind.
#include <gtest/gtest.h>
#include <dirent.h>

#include <pugixml.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "serveFixture.h"

namespace servetest {
namespace {

constexpr int kClients = 16;
constexpr auto kDuration = std::chrono::seconds(12);

// A 200 answer whose body is a CIM-XML document holding `expected`.
bool answered(const HttpAnswer &a, const std::string &expected) {
    pugi::xml_document doc;
    // A refusal by the provider also comes with status 200, so the status alone proves nothing:
    // the body must parse and hold no <ERROR element either.
    return a.status == 200 && doc.load_string(a.body.c_str()) && doc.child("CIM") &&
           a.body.find(expected) != std::string::npos && a.body.find("<ERROR") == std::string::npos;
}

TEST(ServeLoad, EveryRequestOfSixteenClientsIsAnsweredAndNothingIsLeftHalfDone) {
    if (geteuid() != 0) GTEST_SKIP() << "creates directories for other users: needs root";
    ServeProcess s;
    const std::string auth = basic(kAdmin.name, kAdmin.password);
    std::atomic<long> requests{0}, errors{0};
    std::mutex firstMutex;
    std::string first; // the first bad answer, to show
    // One deadline shared by all clients, set before the first thread starts.
    auto end = std::chrono::steady_clock::now() + kDuration;
    // Captures the test's locals by reference, so every thread must be joined before the test body
    // ends.
    auto client = [&](int id) {
        // The deadline is tested only between rounds: a round once begun runs through to its
        // delete, which is why the home directory can be expected empty afterwards.
        for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
            // Client 3 in its first round uses home/c3-0, so no two rounds share a path.
            std::string path = s.dir() + "/home/c" + std::to_string(id) + "-" + std::to_string(n);
            // The order matters: mode 750 makes the read expect group permissions 5, which the
            // later change to 700 would turn into 0.
            std::pair<std::string, std::string> steps[] = {
                {cimPost("CreateInstance", createInstanceBody(path, "750", s.dir() + "/skel"), auth),
                 "<KEYVALUE VALUETYPE=\"string\">" + path + "</KEYVALUE>"},
                {cimPost("GetInstance", getInstanceBody(path), auth),
                 "<PROPERTY NAME=\"groupPerms\" TYPE=\"string\"><VALUE>5</VALUE>"},
                {cimPost("ModifyInstance", modifyInstanceBody(path, "700", s.dir() + "/skel"), auth),
                 "<IMETHODRESPONSE NAME=\"ModifyInstance\"></IMETHODRESPONSE>"},
                {cimPost("DeleteInstance", deleteInstanceBody(path), auth),
                 "<IMETHODRESPONSE NAME=\"DeleteInstance\"></IMETHODRESPONSE>"},
            };
            for (const auto &[request, expected] : steps) {
                ++requests;
                HttpAnswer a = sendRaw(s.port(), request);
                // A bad answer does not end the round, so the delete is still sent.
                if (answered(a, expected)) continue;
                // The atomic increment returns 0 to exactly one thread, so later errors are
                // counted but never replace the first text.
                if (errors++ == 0) {
                    std::lock_guard<std::mutex> lock(firstMutex);
                    first = std::to_string(a.status) + " " + a.head + a.body + "\nfor\n" + request;
                }
            }
        }
    };
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back(client, i);
    for (auto &t : clients) t.join();
    // Taken after the joins, so it includes rounds that ran past the deadline.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("load: %d clients, %ld requests in %.1f s, %.0f requests/s, %ld errors\n", kClients,
                requests.load(), seconds, double(requests.load()) / seconds, errors.load());

    EXPECT_EQ(errors.load(), 0) << first << "\nserver: " << s.errors();
    // More than 64 requests, so at least one client got beyond its first round.
    EXPECT_GT(requests.load(), kClients * 4);
    DIR *home = opendir((s.dir() + "/home").c_str());
    ASSERT_NE(home, nullptr);
    std::vector<std::string> left;
    while (dirent *e = readdir(home))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
    closedir(home);
    // The message is built only when the check fails, so left[0] exists whenever it is read.
    EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left[0];
    EXPECT_EQ(s.stop(), 0) << s.errors();
}

} // namespace
} // namespace servetest
