// auth.h: who is calling. HTTP Basic credentials checked with PAM, the
// guard that paces failed logins, and the short memory of a connection's
// checked login.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <memory>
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

struct GuardPolicy {
    int freeFailures = 3;                  // failures before the first delay
    std::chrono::seconds maxDelay{16};     // the delay stops growing here
    std::chrono::seconds memory{15 * 60};  // failures are forgotten after this long without one
};

// Paces the logins of each user name and of each client address (by its
// addressKey). Once a
// name or an address has freeFailures failed logins, its next attempt waits
// 1 s after the last failure, then 2, 4, 8 ... up to maxDelay, and its
// attempts are checked one at a time; before that, at most the failures it
// has left (16 while it has none), so a burst of guesses sent together
// gains little. Guessing is slow, yet nobody is locked out for longer than
// the delay. A good login clears the count of its own user name only; the
// address keeps its failures, so one account's logins cannot clear the way
// for guesses at another's.
class LoginGuard {
public:
    using Clock = std::chrono::steady_clock;
    explicit LoginGuard(const GuardPolicy &policy) : policy_(policy) {}

    // `now` when the attempt of `user` from `address` may be checked now
    // (it is then in flight until reported), else when to ask again.
    Clock::time_point admit(const std::string &user, const std::string &address, Clock::time_point now);
    // The outcome of an attempt admitted before.
    void report(const std::string &user, const std::string &address, bool good, Clock::time_point now);
    // The wait after the last of `failures` failures.
    Clock::duration delayAfter(int failures) const;

private:
    struct Entry {
        int failures = 0;
        int inFlight = 0;
        Clock::time_point lastFailure;
    };
    using Table = std::unordered_map<std::string, Entry>;
    Entry &entry(Table &table, const std::string &key, Clock::time_point now);
    // When the key lets one more attempt be checked.
    Clock::time_point readyAt(const Entry &e, Clock::time_point now) const;

    GuardPolicy policy_;
    std::mutex mutex_;
    Table users_, addresses_;
};

// Logins PAM accepted a moment ago, kept for a short time so that the
// requests after them, on the same connection or a new one, are not
// checked by PAM again: a PAM check costs milliseconds, a look-up here
// microseconds. It holds a keyed hash of each Authorization value, never
// the value: the key is random, made for this process alone, and wiped
// with the cache. At most kLoginCacheEntries logins are kept; a full cache
// forgets the oldest. Safe to use from several threads.
class LoginCache {
public:
    static constexpr std::size_t kLoginCacheEntries = 1024;
    LoginCache();
    ~LoginCache();
    LoginCache(const LoginCache &) = delete;
    LoginCache &operator=(const LoginCache &) = delete;

    // The user of a login checked within `life` with this Authorization value.
    std::optional<std::string> find(std::string_view authorization, std::chrono::seconds life,
                                    LoginGuard::Clock::time_point now) const;
    void store(std::string_view authorization, const std::string &user, LoginGuard::Clock::time_point now);

private:
    using Digest = std::array<unsigned char, 32>;
    bool digestOf(std::string_view authorization, Digest *out) const;
    struct Login {
        std::string user;
        LoginGuard::Clock::time_point checked;
    };

    struct MacCtxFree {
        void operator()(EVP_MAC_CTX *ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
    };
    using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
    MacCtxPtr hmac_; // keyed with a random key of this cache's own; null when none could be made
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Login> logins_; // by digest
};

} // namespace cimxml
