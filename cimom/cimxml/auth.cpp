// auth.cpp: Basic credentials, the PAM conversation and the failed-login
// throttle. Passwords live only in Credentials and the PAM reply, and both
// are wiped; nothing here logs a password.
#include "auth.h"

#include <security/pam_appl.h>
#include <string.h>

#include <cstdlib>
#include <mutex>

namespace cimxml {
namespace {

// Addresses remembered at most; past it, expired ones are dropped first.
constexpr size_t kThrottleEntriesMax = 4096;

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
    int rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, rc);
    return rc == PAM_SUCCESS;
}

bool LoginThrottle::allowed(const std::string &address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) return true;
    if (now - it->second.first >= window_) {
        entries_.erase(it);
        return true;
    }
    return it->second.failures < limit_;
}

void LoginThrottle::failed(const std::string &address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kThrottleEntriesMax) forgetExpired(now);
    auto it = entries_.find(address);
    if (it != entries_.end() && now - it->second.first >= window_) entries_.erase(it);
    // When every slot is still live, the newest address is not remembered:
    // memory stays bounded and the addresses already counted stay locked.
    if (entries_.size() >= kThrottleEntriesMax && !entries_.count(address)) return;
    Entry &e = entries_[address];
    if (e.failures++ == 0) e.first = now;
}

void LoginThrottle::succeeded(const std::string &address) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(address);
}

void LoginThrottle::forgetExpired(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();)
        it = now - it->second.first >= window_ ? entries_.erase(it) : std::next(it);
}

} // namespace cimxml
