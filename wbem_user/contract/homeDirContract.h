// homeDirContract.h: what the provider promises and how it reads a request,
// written once for the provider and for every front end that foretells or
// checks what the provider will do: the class, its rights and defaults, the
// property tables, the exception texts front ends tell apart, and the
// readers of white space, numbers and permission digits. The provider calls
// these itself, so a front end that calls them cannot drift from it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>

namespace contract {

inline constexpr const char kClassName[] = "Vellmar_UserHomeDirectory";

// The rights the provider asks the interface library about: reading a
// home, and every change.
inline constexpr const char kReadRight[] = "vellmar.admin.usermgr.read";
inline constexpr const char kManageRight[] = "vellmar.admin.usermgr.manage";

// The template a creation copies when the request names none, and the mode
// of a home whose request does not give all three digits.
inline constexpr const char kDefaultSkeleton[] = "/etc/skel";
inline constexpr mode_t kDefaultHomeMode = 0750;

// The template's init files and the dot names the creation gives them.
struct InitFile {
    const char *from;
    const char *to;
};
inline constexpr InitFile kInitFileNames[] = {
    {"local.login", ".login"}, {"local.profile", ".profile"}, {"local.cshrc", ".cshrc"}};

// Exception texts a front end tells apart where the error code alone does
// not: a protected path (a delete's refusal has the code of a bad
// parameter), a taken path, a taken target (the text goes on after it).
inline constexpr const char kProtectedText[] = "Attempting to delete an important directory";
inline constexpr const char kPathExistsText[] = "Directory path already exists";
inline constexpr const char kTargetExistsText[] = "Destination path already exists";

// The log entries of a template copy that passed an object over, which a
// front end counts: one the copy could not open or may not read (the
// template's path), one it could not make or write in full, as when the
// disk is full (the new home's path).
inline constexpr const char kOpenSkipDetail[] = "An error occurred opening %s. Skipping file.";
inline constexpr const char kWriteSkipDetail[] = "An error occurred writing to %s. Skipping file.";

// ---- the class's properties ---------------------------------------------------

enum PropertyIndex : std::size_t {
    kCSName,
    kUserName,
    kUid,
    kPrimaryGroup,
    kName,
    kInitFiles,
    kAutoMountHomeDir,
    kHomeDirForceModify,
    kHomeDirAllowModifyServer,
    kOwnerPerms,
    kGroupPerms,
    kWorldPerms,
    kPropertyCount
};

// Indexed alike; the order is the order in which an instance receives them.
// The types are the interface library's string (8) and boolean (9).
inline constexpr const char *propNames[] = {
    "CSName",       "userName",         "uid",
    "primaryGroup", "Name",             "initFiles",
    "autoMountHomeDir", "homeDirForceModify", "homeDirAllowModifyServer",
    "ownerPerms",   "groupPerms",       "worldPerms",
};
inline constexpr int propKey[] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
inline constexpr int propTypes[] = {8, 8, 8, 8, 8, 9, 9, 9, 9, 8, 8, 8};
static_assert(std::size(propNames) == kPropertyCount);
static_assert(std::size(propKey) == kPropertyCount);
static_assert(std::size(propTypes) == kPropertyCount);

// The properties a create or modify request reads, in the order it reads
// them; a property without a value counts as absent. Values that end up as
// numeric ids or mode bits are checked as they are read.
enum RequestIndex : std::size_t {
    kReqCSName,
    kReqUserName,
    kReqUid,
    kReqPrimaryGroup,
    kReqName,
    kReqInitFilePath,
    kReqAutoMount,
    kReqForceModify,
    kReqAllowModifyServer,
    kReqWorldPerms,
    kReqGroupPerms,
    kReqOwnerPerms,
    kReqInitFiles,
    kReqNewPathName, // modify only: always the last row
    kRequestPropertyCount
};
enum class Check { none, userId, digit };
struct RequestProperty {
    const char *name;
    const char *missing; // the exception when absent; null for an optional property
    Check check;
    const char *invalid; // the exception when the check refuses the text
};
inline constexpr RequestProperty kRequestProperties[] = {
    {"CSName", "CSNameProp is NULL", Check::none, nullptr},
    {"userName", "userNameProp is NULL", Check::none, nullptr},
    {"uid", "uidProp is NULL", Check::userId, "uid is invalid"},
    {"primaryGroup", "primaryGroupProp is NULL", Check::none, nullptr},
    {"Name", "NameProp is NULL", Check::none, nullptr},
    {"initFilePath", nullptr, Check::none, nullptr},
    {"autoMountHomeDir", "autoMountHomeDir is NULL", Check::none, nullptr},
    {"homeDirForceModify", "homeDirForceModify is NULL", Check::none, nullptr},
    {"homeDirAllowModifyServer", "homeDirAllowModifyServer is NULL", Check::none, nullptr},
    {"worldPerms", nullptr, Check::digit, "worldPerms is invalid"},
    {"groupPerms", nullptr, Check::digit, "groupPerms is invalid"},
    {"ownerPerms", nullptr, Check::digit, "ownerPerms is invalid"},
    {"initFiles", nullptr, Check::none, nullptr},
    {"newPathName", nullptr, Check::none, nullptr},
};
static_assert(std::size(kRequestProperties) == kRequestPropertyCount);
inline constexpr std::size_t kCreatePropertyCount = kReqNewPathName;

// ---- reading a request's texts -----------------------------------------------

// The white space the provider trims from paths and passes over before a
// number; a vertical tab or a form feed is part of the text.
constexpr bool isWhiteSpace(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

inline const char *SkipLeadingWhiteSpace(const char *text) noexcept {
    while (isWhiteSpace(*text)) ++text;
    return text;
}
inline char *SkipLeadingWhiteSpace(char *text) noexcept {
    return const_cast<char *>(SkipLeadingWhiteSpace(static_cast<const char *>(text)));
}
inline void StripTrailingWhiteSpace(char *text) noexcept {
    std::size_t end = std::strlen(text);
    while (end > 0 && isWhiteSpace(text[end - 1])) --end;
    text[end] = '\0';
}
// The text as the provider trims a path, for a front end holding a copy.
constexpr std::string_view trimmedText(std::string_view text) noexcept {
    while (!text.empty() && isWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isWhiteSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Number texts, stricter than atol, which would turn "joe" into 0 and "-1"
// into every bit. Decimal digits and nothing else, at most max: no sign, no
// white space.
[[nodiscard]] constexpr bool parseDecimal(const char *text, unsigned long long max,
                                          unsigned long long *value) noexcept {
    if (*text == '\0') return false;
    unsigned long long result = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
        unsigned digit = static_cast<unsigned>(*text - '0');
        if (digit > max || result > (max - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

// The highest user or group id: the all-ones id means "no change" to chown
// and is no user or group.
inline constexpr unsigned long long kMaxId = static_cast<uid_t>(-1) - 1ULL;

// A user id: decimal digits after optional leading white space. A null text
// is none.
[[nodiscard]] inline bool parseUserId(const char *text, uid_t *uid) noexcept {
    unsigned long long value = 0;
    if (!text || !parseDecimal(SkipLeadingWhiteSpace(text), kMaxId, &value)) return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

// A permission digit, 0 to 7, after optional leading white space.
[[nodiscard]] inline bool parseDigit(const char *text, unsigned long long *value) noexcept {
    return text && parseDecimal(SkipLeadingWhiteSpace(text), 7, value);
}

// The mode a request asks for: its three digits when all three are there
// and read as digits, else the default.
inline mode_t permissionsOf(const char *owner, const char *group, const char *world) noexcept {
    unsigned long long o = 0, g = 0, w = 0;
    if (!parseDigit(owner, &o) || !parseDigit(group, &g) || !parseDigit(world, &w)) return kDefaultHomeMode;
    return static_cast<mode_t>(o << 6 | g << 3 | w);
}

// A creation copies a template only when initFiles is exactly "1".
inline bool copiesTemplate(const char *initFiles) noexcept { return initFiles && std::strcmp(initFiles, "1") == 0; }

} // namespace contract
