// auth.cpp: Basic credentials, the PAM conversation, the login guard and
// a connection's login cache. Passwords live only in Credentials and the
// PAM reply, and both are wiped; the cache keeps a keyed hash; nothing here
// logs a password.
#include "auth.h"

#include "addressKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <security/pam_appl.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <mutex>

namespace cimxml {
namespace {

// User names and addresses the guard remembers, each.
constexpr size_t kGuardEntriesMax = 8192;
// Attempts checked at once for a user name or an address without failures:
// enough for clients logging in together, too few for a burst of guesses
// to gain much before the first failures slow the rest.
constexpr int kFreshSlots = 16;
// How soon an attempt waiting for a slot asks again.
constexpr auto kGuardRecheck = std::chrono::milliseconds(50);

int base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool decodeBase64(std::string_view text, std::string *out) {
    unsigned bits = 0;
    int count = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] != '='; ++i) {
        int d = base64Digit(text[i]);
        if (d < 0) return false;
        bits = (bits << 6) | unsigned(d);
        count += 6;
        if (count >= 8) {
            count -= 8;
            *out += char((bits >> count) & 0xff);
        }
    }
    for (; i < text.size(); ++i)
        if (text[i] != '=') return false;
    return true;
}

struct Conversation {
    const Credentials *credentials;
};

// Answers the password prompt with the password and a visible prompt with
// the user name; any other message gets an empty reply.
int converse(int count, const struct pam_message **messages, struct pam_response **replies, void *data) {
    if (count <= 0) return PAM_CONV_ERR;
    auto *conv = static_cast<Conversation *>(data);
    auto *out = static_cast<pam_response *>(std::calloc(size_t(count), sizeof(pam_response)));
    if (!out) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char *answer = nullptr;
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) answer = conv->credentials->password.c_str();
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) answer = conv->credentials->user.c_str();
        if (answer && !(out[i].resp = ::strdup(answer))) {
            for (int j = 0; j < i; ++j) {
                if (out[j].resp) explicit_bzero(out[j].resp, strlen(out[j].resp));
                std::free(out[j].resp);
            }
            std::free(out);
            return PAM_BUF_ERR;
        }
    }
    *replies = out; // PAM frees the replies
    return PAM_SUCCESS;
}

void skipFailDelay(int, unsigned, void *) {}

struct MacFree {
    void operator()(EVP_MAC *mac) const noexcept { EVP_MAC_free(mac); }
};

// A keyed HMAC-SHA256, made once: each digest starts from a copy of it,
// which spares the look-up of the algorithms that a one-shot call repeats.
EVP_MAC_CTX *keyedHmac(const std::array<unsigned char, 32> &key) {
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac.get()) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace

Credentials::~Credentials() { explicit_bzero(password.data(), password.size()); }

bool parseBasicAuthorization(std::string_view header, Credentials *out) {
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    if (header.size() < 6 || strncasecmp(header.data(), "Basic ", 6) != 0) return false;
    header.remove_prefix(6);
    while (!header.empty() && (header.front() == ' ' || header.back() == ' '))
        header.front() == ' ' ? header.remove_prefix(1) : header.remove_suffix(1);
    Credentials decoded;
    std::string &text = decoded.password; // wiped with the Credentials
    if (!decodeBase64(header, &text)) return false;
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || text.find('\0') != std::string::npos) return false;
    out->user = text.substr(0, colon);
    out->password = text.substr(colon + 1);
    return true;
}

bool pamAuthenticate(const std::string &service, const Credentials &credentials) {
    // One PAM transaction at a time: a module need not be thread-safe, and
    // each transaction loads and unloads the modules of the service.
    static std::mutex pamMutex;
    std::lock_guard<std::mutex> lock(pamMutex);
    Conversation data{&credentials};
    struct pam_conv conv = {converse, &data};
    pam_handle_t *handle = nullptr;
    if (pam_start(service.c_str(), credentials.user.c_str(), &conv, &handle) != PAM_SUCCESS) return false;
    // The guard paces failures itself, in the event loop; a module's own
    // delay (pam_unix waits 2 s) would hold a worker and every other login.
    int rc = pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void *>(&skipFailDelay));
    if (rc == PAM_SUCCESS) rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, rc);
    return rc == PAM_SUCCESS;
}

LoginGuard::Clock::duration LoginGuard::delayAfter(int failures) const {
    int over = failures - policy_.freeFailures;
    if (over < 0) return Clock::duration::zero();
    // 1 s << 20 is past any delay the settings allow.
    auto delay = std::chrono::seconds(1) * (1LL << std::min(over, 20));
    return std::min<Clock::duration>(delay, policy_.maxDelay);
}

// The entry of a key, fresh when its failures are old enough to forget.
// A full table first drops what is forgotten, then the idle entry with
// the fewest failures: names made up by the thousand cannot push out the
// one under attack.
LoginGuard::Entry &LoginGuard::entry(Table &table, const std::string &key, Clock::time_point now) {
    auto forgotten = [&](const Entry &e) { return e.inFlight == 0 && now - e.lastFailure >= policy_.memory; };
    auto it = table.find(key);
    if (it != table.end()) {
        if (forgotten(it->second)) it->second = Entry{};
        return it->second;
    }
    if (table.size() >= kGuardEntriesMax) {
        for (auto e = table.begin(); e != table.end();) e = forgotten(e->second) ? table.erase(e) : std::next(e);
    }
    if (table.size() >= kGuardEntriesMax) {
        auto weakest = table.end();
        for (auto e = table.begin(); e != table.end(); ++e) {
            if (e->second.inFlight > 0) continue;
            if (weakest == table.end() ||
                std::tie(e->second.failures, e->second.lastFailure) <
                    std::tie(weakest->second.failures, weakest->second.lastFailure))
                weakest = e;
        }
        if (weakest != table.end()) table.erase(weakest);
    }
    return table[key];
}

LoginGuard::Clock::time_point LoginGuard::readyAt(const Entry &e, Clock::time_point now) const {
    int slots = e.failures == 0 ? kFreshSlots : std::max(1, policy_.freeFailures - e.failures);
    Clock::time_point ready = std::max(now, e.lastFailure + delayAfter(e.failures));
    // Slots all taken: ask again soon, when one of them will have its answer.
    if (e.inFlight >= slots) ready = std::max(ready, now + kGuardRecheck);
    return ready;
}

LoginGuard::Clock::time_point LoginGuard::admit(const std::string &user, const std::string &address,
                                                Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry &byUser = entry(users_, user, now);
    Entry &byAddress = entry(addresses_, addressKey(address), now);
    Clock::time_point ready = std::max(readyAt(byUser, now), readyAt(byAddress, now));
    if (ready > now) return ready;
    ++byUser.inFlight;
    ++byAddress.inFlight;
    return now;
}

void LoginGuard::report(const std::string &user, const std::string &address, bool good, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry &byUser = entry(users_, user, now);
    Entry &byAddress = entry(addresses_, addressKey(address), now);
    for (Entry *e : {&byUser, &byAddress}) {
        e->inFlight = std::max(0, e->inFlight - 1);
        if (good) continue;
        ++e->failures;
        e->lastFailure = now;
    }
    if (good) byUser.failures = 0;
}


// Without a random key nothing is kept: every request is checked by PAM.
// The key lives on only inside the keyed context, which wipes it when freed.
LoginCache::LoginCache() {
    std::array<unsigned char, 32> key{};
    if (RAND_bytes(key.data(), int(key.size())) == 1) hmac_.reset(keyedHmac(key));
    OPENSSL_cleanse(key.data(), key.size());
}

LoginCache::~LoginCache() = default;

// False when no digest could be made: the login is then not cached.
bool LoginCache::digestOf(std::string_view authorization, Digest *out) const {
    MacCtxPtr ctx(EVP_MAC_CTX_dup(hmac_.get()));
    size_t length = 0;
    return ctx && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char *>(authorization.data()),
                                 authorization.size()) == 1 &&
           EVP_MAC_final(ctx.get(), out->data(), &length, out->size()) == 1 && length == out->size();
}

// The digest is a keyed hash: looking it up in a table tells a timing
// observer nothing of the Authorization value.
std::optional<std::string> LoginCache::find(std::string_view authorization, std::chrono::seconds life,
                                            LoginGuard::Clock::time_point now) const {
    Digest d{};
    if (!hmac_ || !digestOf(authorization, &d)) return std::nullopt;
    std::string key(d.begin(), d.end());
    OPENSSL_cleanse(d.data(), d.size());
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = logins_.find(key);
    OPENSSL_cleanse(key.data(), key.size());
    if (it == logins_.end() || now - it->second.checked >= life) return std::nullopt;
    return it->second.user;
}

void LoginCache::store(std::string_view authorization, const std::string &user, LoginGuard::Clock::time_point now) {
    Digest d{};
    if (!hmac_ || !digestOf(authorization, &d)) return;
    std::string key(d.begin(), d.end());
    OPENSSL_cleanse(d.data(), d.size());
    std::lock_guard<std::mutex> lock(mutex_);
    if (logins_.size() >= kLoginCacheEntries && !logins_.count(key)) {
        auto oldest = logins_.begin();
        for (auto it = logins_.begin(); it != logins_.end(); ++it)
            if (it->second.checked < oldest->second.checked) oldest = it;
        logins_.erase(oldest);
    }
    logins_[key] = {user, now};
    OPENSSL_cleanse(key.data(), key.size());
}

} // namespace cimxml
