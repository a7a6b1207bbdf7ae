// rights.cpp: the calling thread's principal and the authorization check:
// root holds every authorization, other users what the policy file grants
// them, everywhere or under the directories a line names (scopes.cpp), read
// only while the file may be trusted (trust.cpp). Malformed policy
// lines and a policy that is not trusted are reported on the error line.

#include "cimapiInternal.h"
#include "accountLookup.h"
#include "policyText.h"

#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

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

using policy::forEachWord;
using policy::hasSpace;
using policy::scopesWellFormed;
using policy::splitAtUnder;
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

// What one line says for the user and authorization asked about; scopes
// are the directories after "under", empty when the grant applies everywhere.
struct LineGrant {
    LineResult result = LineResult::noGrant;
    std::string_view scopes;
};

// "user: auth[, auth...] [under dir...]"; a '#' starts a comment.
LineGrant checkPolicyLine(std::string_view line, std::string_view user, std::string_view authorization) noexcept {
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) return {};
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {LineResult::malformed, {}};
    std::string_view name = trim(line.substr(0, colon));
    if (name.empty() || hasSpace(name)) return {LineResult::malformed, {}};
    std::string_view rest, scopes;
    if (splitAtUnder(line.substr(colon + 1), &rest, &scopes) && !scopesWellFormed(scopes))
        return {LineResult::malformed, {}};
    bool grants = false;
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        if (item.empty() || hasSpace(item)) return {LineResult::malformed, {}};
        grants = grants || itemGrants(item, authorization);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return {grants && name == user ? LineResult::grants : LineResult::noGrant, scopes};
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
// the cap, or failing to read. `st` gets the status of the file read.
CharPtr readPolicyFile(const char *path, size_t *size, struct stat &st) noexcept {
    char why[PATH_MAX + 128];
    int fd = openTrustedFile(path, why, sizeof why);
    if (fd == -1) reportUntrusted(path, why);
    if (fd < 0) return nullptr;
    st = {};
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

// The policy text a thread last read through the trusted walk, and the
// status the file had then. While the name still leads to that very file,
// unchanged (device, inode, size, change and modification times), the copy
// is what the walk would read: only the file's trusted owner could have
// written it, and whatever else changes what the name leads to (another
// file, a link, a rename) shows another identity and takes the walk again.
// A file changed less than a second or two ago is not kept, so that a change
// within one tick of the file system's clock is never missed. Inside a
// request (cim_beginRequest) the copy, once found unchanged or read, is
// taken without another look until the thread's next request.
struct PolicyCopy {
    char path[PATH_MAX] = "";
    struct stat st{};
    CharPtr data;
    size_t size = 0;
    bool inRequest = false; // the thread has begun one
    bool lookedThisRequest = false;
};
thread_local PolicyCopy policyCopy;
constexpr time_t kSettledSeconds = 1;

bool unchanged(const struct stat &a, const struct stat &b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool settled(const struct stat &st) noexcept {
    struct timespec now{};
    return ::clock_gettime(CLOCK_REALTIME, &now) == 0 && st.st_ctim.tv_sec + kSettledSeconds < now.tv_sec &&
           st.st_mtim.tv_sec + kSettledSeconds < now.tv_sec;
}

// The policy's text, valid until the thread's next check; false when the
// file grants nothing (as readPolicyFile says why).
bool policyText(const char *path, std::string_view *text) noexcept {
    PolicyCopy &copy = policyCopy;
    struct stat now{};
    if (copy.data && std::strcmp(copy.path, path) == 0 &&
        (copy.lookedThisRequest || (::stat(path, &now) == 0 && unchanged(now, copy.st)))) {
        copy.lookedThisRequest = copy.inRequest;
        *text = {copy.data.get(), copy.size};
        return true;
    }
    copy.data.reset();
    copy.path[0] = '\0';
    copy.lookedThisRequest = false;
    struct stat st{};
    size_t size = 0;
    CharPtr data = readPolicyFile(path, &size, st);
    if (!data) return false;
    *text = {data.get(), size};
    copy.data = std::move(data); // holds the text until the thread's next check
    copy.size = size;
    const size_t n = std::strlen(path);
    if (settled(st) && n < sizeof copy.path) {
        std::memcpy(copy.path, path, n + 1);
        copy.st = st;
        copy.lookedThisRequest = copy.inRequest;
    }
    return true;
}

void beginRequest() noexcept {
    policyCopy.inRequest = true;
    policyCopy.lookedThisRequest = false;
}

void reportMalformed(const char *path, size_t lineNumber) noexcept {
    char message[PATH_MAX + 64];
    std::snprintf(message, sizeof message, "%s:%zu: malformed policy line", path, lineNumber);
    errorMessage("cim_checkRights", message);
}

// What the principal's grants of one authorization reach: nothing,
// everywhere, or the scope directories gathered from its lines.
struct Reach {
    bool held = false;
    bool everywhere = false;
    TextBuffer scopes; // each in normal form, after a space
};

void addScopes(Reach *reach, std::string_view words) noexcept {
    forEachWord(words, [reach](std::string_view word) {
        char normal[PATH_MAX];
        if (!normalScopePath(word, normal)) return;
        reach->scopes.append(" ");
        reach->scopes.append(normal);
    });
}

// Every line is read, so each malformed line is reported whatever it grants.
void policyReach(const char *path, std::string_view user, std::string_view authorization, Reach *reach) noexcept {
    std::string_view text;
    if (!policyText(path, &text)) return;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    for (size_t lineNumber = 1; !text.empty(); ++lineNumber) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A NUL byte is no part of a policy text: the line is malformed.
        LineGrant g = line.find('\0') == std::string_view::npos ? checkPolicyLine(line, user, authorization)
                                                                : LineGrant{LineResult::malformed, {}};
        if (g.result == LineResult::malformed) reportMalformed(path, lineNumber);
        if (g.result != LineResult::grants) continue;
        reach->held = true;
        if (g.scopes.empty()) reach->everywhere = true;
        else addScopes(reach, g.scopes);
    }
}

// The reach of the calling thread's principal: root's is everywhere, read
// from no file; no principal, class or authorization reaches nothing.
void principalReach(const char *className, const char *authorization, Reach *reach) noexcept {
    if (!className || !authorization || !principal.known) return;
    // Root's uid was resolved when the principal was set: no file, no lookup.
    if (principal.uid == 0) {
        reach->held = reach->everywhere = true;
        return;
    }
    char path[PATH_MAX];
    {
        std::lock_guard lock(policySetting.mutex);
        if (policySetting.tooLong) return;
        const char *chosen = policySetting.path[0] ? policySetting.path : kDefaultPolicyFile;
        std::memcpy(path, chosen, std::strlen(chosen) + 1);
    }
    policyReach(path, principal.name.get(), authorization, reach);
}

int checkRights(const char *className, const char *authorization) noexcept {
    Reach reach;
    principalReach(className, authorization, &reach);
    return reach.held ? 1 : 0;
}

std::string_view scopesText(const Reach &reach) noexcept { return {reach.scopes.data(), reach.scopes.size()}; }

// The first scope the path lies in, as written and where it leads; 1 when
// found, 0 when it lies outside them all as written, -1 when only where it
// leads lies outside.
int findScope(const Reach &reach, const char *normal, const char *resolved) noexcept {
    int found = 0;
    forEachWord(scopesText(reach), [&](std::string_view scope) {
        char dir[PATH_MAX], dirResolved[PATH_MAX];
        if (found == 1 || !normalScopePath(scope, dir) || !liesBelow(normal, dir)) return;
        found = resolvedPath(dir, dirResolved) && liesBelow(resolved, dirResolved) ? 1 : -1;
    });
    return found;
}

// The refusal's reason in why, if given; always 0.
CIMAPI_PRINTF(3, 4) int refuseAt(char *why, size_t whySize, const char *format, ...) noexcept {
    if (!why || !whySize) return 0;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, whySize, format, args);
    va_end(args);
    return 0;
}

int checkRightsAt(const char *className, const char *authorization, const char *path, char *why,
                  size_t whySize) noexcept {
    if (why && whySize) why[0] = '\0';
    Reach reach;
    principalReach(className, authorization, &reach);
    const char *user = principal.known ? principal.name.get() : "(no user)";
    if (!reach.held) return refuseAt(why, whySize, "%s lacks %s", user, authorization ? authorization : "(none)");
    if (reach.everywhere) return 1;
    if (reach.scopes.failed()) return refuseAt(why, whySize, "%s", std::strerror(ENOMEM));
    const std::string_view scopes = scopesText(reach);
    const int n = static_cast<int>(scopes.size());
    char normal[PATH_MAX], resolved[PATH_MAX];
    if (!path || !normalScopePath(path, normal))
        return refuseAt(why, whySize, "%s is not an absolute path free of \"..\", which every scope of %s's %s needs "
                                      "(under%.*s)", path ? path : "(none)", user, authorization, n, scopes.data());
    if (!resolvedPath(normal, resolved))
        return refuseAt(why, whySize, "%s cannot be followed to where it leads (%s), which every scope of %s's %s "
                                      "needs (under%.*s)", path, std::strerror(errno), user, authorization, n,
                        scopes.data());
    switch (findScope(reach, normal, resolved)) {
    case 1: return 1;
    case -1:
        return refuseAt(why, whySize, "%s leads to %s, outside every scope of %s's %s (under%.*s)", path, resolved,
                        user, authorization, n, scopes.data());
    default:
        return refuseAt(why, whySize, "%s lies outside every scope of %s's %s (under%.*s)", path, user,
                        authorization, n, scopes.data());
    }
}

int rightsScopes(const char *className, const char *authorization, char *scopes, size_t size) noexcept {
    if (scopes && size) scopes[0] = '\0';
    Reach reach;
    principalReach(className, authorization, &reach);
    if (!reach.held) return 0;
    if (reach.everywhere) return 1;
    const std::string_view text = scopesText(reach);
    if (scopes && size) std::snprintf(scopes, size, "%.*s", static_cast<int>(text.size()) - 1, text.data() + 1);
    return 2;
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

int cim_checkRightsAt(const char *className, const char *authorization, const char *path, char *why,
                      size_t whySize) {
    return checkRightsAt(className, authorization, path, why, whySize);
}

int cim_rightsScopes(const char *className, const char *authorization, char *scopes, size_t size) {
    return rightsScopes(className, authorization, scopes, size);
}

int cim_setPrincipal(const char *userName) { return setPrincipal(userName); }

void cim_beginRequest(void) { beginRequest(); }

void cim_setPolicyFile(const char *path) { setPolicyFile(path); }
