// rights.cpp: the calling thread's principal and the authorization check:
// root holds every authorization, other users what the policy file grants
// them, read only while it may be trusted (trust.cpp). Malformed policy
// lines and a policy that is not trusted are reported on the error line.

#include "cimapiInternal.h"
#include "accountLookup.h"
#include "policyText.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace cimapi {
namespace {

constexpr const char kDefaultPolicyFile[] = "/etc/cimom/policy";
constexpr off_t kPolicyMaxSize = 1 << 20;

// The path is held in place so setting it cannot fail half-way; a path too
// long to open grants nothing.
struct PolicySetting {
    std::mutex mutex;
    char path[PATH_MAX] = {};
    bool tooLong = false;
};
constinit PolicySetting policySetting;

struct Principal {
    bool known = false;
    uid_t uid = 0;
    CharPtr name;
};
thread_local Principal principal;

int setPrincipal(const char *userName) noexcept {
    principal.known = false;
    principal.name.reset();
    if (!userName) return 0;
    AccountEntry<passwd> held;
    passwd *found = nullptr;
    auto byName = [userName](passwd *p, char *b, size_t n, passwd **r) { return ::getpwnam_r(userName, p, b, n, r); };
    if (lookUpAccount(_SC_GETPW_R_SIZE_MAX, byName, held, &found) != Lookup::found) return -1;
    principal.name.reset(::strdup(found->pw_name));
    if (!principal.name) return -1;
    principal.uid = found->pw_uid;
    principal.known = true;
    return 0;
}

using policy::hasSpace;
using policy::trim;

// "*" grants everything, "a.b.*" everything below "a.b.", anything else itself.
bool itemGrants(std::string_view item, std::string_view authorization) noexcept {
    if (item == "*") return true;
    if (item.size() >= 2 && item.ends_with(".*")) {
        std::string_view family = item.substr(0, item.size() - 1);
        return authorization.size() > family.size() && authorization.starts_with(family);
    }
    return item == authorization;
}

enum class LineResult { malformed, noGrant, grants };

// "user: auth[, auth...]"; a '#' starts a comment.
LineResult checkPolicyLine(std::string_view line, std::string_view user, std::string_view authorization) noexcept {
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) return LineResult::noGrant;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return LineResult::malformed;
    std::string_view name = trim(line.substr(0, colon));
    if (name.empty() || hasSpace(name)) return LineResult::malformed;
    std::string_view rest = line.substr(colon + 1);
    bool grants = false;
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        if (item.empty() || hasSpace(item)) return LineResult::malformed;
        grants = grants || itemGrants(item, authorization);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return grants && name == user ? LineResult::grants : LineResult::noGrant;
}

// One error line for a policy that grants nothing because it may not be
// believed: whoever could write it could grant themselves everything.
void reportUntrusted(const char *path, const char *why) noexcept {
    char message[3 * PATH_MAX];
    std::snprintf(message, sizeof message, "%s: ignored, it grants nothing: %s", path, why);
    errorMessage("cim_checkRights", message);
}

// The whole policy file, or null when it cannot be read: missing (not
// reported), not to be trusted (reported), not a regular file, larger than
// the cap, or failing to read.
CharPtr readPolicyFile(const char *path, size_t *size) noexcept {
    char why[PATH_MAX + 128];
    int fd = openTrustedFile(path, why, sizeof why);
    if (fd == -1) reportUntrusted(path, why);
    if (fd < 0) return nullptr;
    struct stat st{};
    CharPtr data;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kPolicyMaxSize) {
        data.reset(static_cast<char *>(std::malloc(static_cast<size_t>(st.st_size) + 1)));
    }
    size_t want = data ? static_cast<size_t>(st.st_size) : 0, used = 0;
    while (data && used < want) {
        ssize_t n = ::read(fd, data.get() + used, want - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) data.reset();
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    *size = used;
    return data;
}

void reportMalformed(const char *path, size_t lineNumber) noexcept {
    char message[PATH_MAX + 64];
    std::snprintf(message, sizeof message, "%s:%zu: malformed policy line", path, lineNumber);
    errorMessage("cim_checkRights", message);
}

// Every line is read, so each malformed line is reported whatever it grants.
bool policyGrants(const char *path, std::string_view user, std::string_view authorization) noexcept {
    size_t size = 0;
    CharPtr data = readPolicyFile(path, &size);
    if (!data) return false;
    std::string_view text(data.get(), size);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    bool granted = false;
    for (size_t lineNumber = 1; !text.empty(); ++lineNumber) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A NUL byte is no part of a policy text: the line is malformed.
        LineResult r = line.find('\0') == std::string_view::npos ? checkPolicyLine(line, user, authorization)
                                                                  : LineResult::malformed;
        if (r == LineResult::malformed) reportMalformed(path, lineNumber);
        granted = granted || r == LineResult::grants;
    }
    return granted;
}

int checkRights(const char *className, const char *authorization) noexcept {
    if (!className || !authorization || !principal.known) return 0;
    // Root's uid was resolved when the principal was set: no file, no lookup.
    if (principal.uid == 0) return 1;
    char path[PATH_MAX];
    {
        std::lock_guard lock(policySetting.mutex);
        if (policySetting.tooLong) return 0;
        const char *chosen = policySetting.path[0] ? policySetting.path : kDefaultPolicyFile;
        std::memcpy(path, chosen, std::strlen(chosen) + 1);
    }
    return policyGrants(path, principal.name.get(), authorization) ? 1 : 0;
}

void setPolicyFile(const char *path) noexcept {
    std::lock_guard lock(policySetting.mutex);
    size_t n = path ? std::strlen(path) : 0;
    policySetting.tooLong = n >= sizeof policySetting.path;
    policySetting.path[0] = '\0';
    if (path && !policySetting.tooLong) std::memcpy(policySetting.path, path, n + 1);
}

} // namespace
} // namespace cimapi

using namespace cimapi;

int cim_checkRights(const char *className, const char *authorization, void *) {
    return checkRights(className, authorization);
}

int cim_setPrincipal(const char *userName) { return setPrincipal(userName); }

void cim_setPolicyFile(const char *path) { setPolicyFile(path); }
