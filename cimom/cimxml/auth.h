// auth.h: who is calling. HTTP Basic credentials checked with PAM, and a
// per-address limit on failed logins so passwords cannot be guessed fast.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cimxml {

struct Credentials {
    std::string user;
    std::string password;
    Credentials() = default;
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;
    ~Credentials(); // wipes the password
};

// The user and password of an "Authorization: Basic ..." value, or false.
bool parseBasicAuthorization(std::string_view header, Credentials *out);

// True when PAM service `service` accepts the password and the account.
bool pamAuthenticate(const std::string &service, const Credentials &credentials);

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    LoginThrottle(int limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

    // False while the address has `limit` failures inside the window.
    bool allowed(const std::string &address, Clock::time_point now);
    void failed(const std::string &address, Clock::time_point now);
    void succeeded(const std::string &address);

private:
    struct Entry {
        int failures = 0;
        Clock::time_point first;
    };
    void forgetExpired(Clock::time_point now);

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    int limit_;
    std::chrono::seconds window_;
};

} // namespace cimxml
