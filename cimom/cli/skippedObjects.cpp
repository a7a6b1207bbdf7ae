// skippedObjects.cpp: the copy's reports and the skip entries read back to
// paths, each object named by its kind, and the counts in the first line's
// words.
#include "skippedObjects.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "homeDirContract.h"

namespace cimom {

namespace {

constexpr const char kPassedOver[] = "passed over";
constexpr const char kNotRead[] = "not read";
constexpr const char kNotWritten[] = "not written";
constexpr const char kSetIdDropped[] = "set-id bits dropped";
constexpr const char kNoSpace[] = "no space left";

// The path a log entry names, when its text is the entry format with a
// path in the place of "%s".
std::optional<std::string> pathIn(std::string_view message, std::string_view format) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    const std::size_t at = format.find("%s");
    const std::string_view before = format.substr(0, at), after = format.substr(at + 2);
    if (message.size() <= before.size() + after.size() || !message.starts_with(before) || !message.ends_with(after))
        return std::nullopt;
    return std::string(message.substr(before.size(), message.size() - before.size() - after.size()));
}

// An object by its type bits; one whose type is not known is a file.
const char *objectOf(mode_t mode) {
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISREG(mode) || (mode & S_IFMT) == 0) return "file";
    return "special file";
}

bool noRoom(int err) { return err == ENOSPC || err == EDQUOT; }

std::string objectAt(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? objectOf(st.st_mode) : "file";
}

// Whether the home's file system has less room left for root than the
// template's file takes: then the write failed for lack of space.
bool outOfRoom(const std::string &home, const std::string &source) {
    struct statvfs fs;
    struct stat st;
    if (statvfs(home.c_str(), &fs) != 0 || lstat(source.c_str(), &st) != 0) return false;
    const unsigned long long left = static_cast<unsigned long long>(fs.f_bfree) * fs.f_frsize;
    return left < static_cast<unsigned long long>(st.st_blocks) * 512 || fs.f_bfree == 0;
}

SkippedObject fromTemplate(const TreeObject &t) {
    switch (t.kind) {
    case TreeObject::link: return {t.path, "symbolic link", kPassedOver, ""};
    case TreeObject::special: return {t.path, "special file", kPassedOver, ""};
    case TreeObject::setId: return {t.path, "file", kSetIdDropped, ""};
    }
    return {t.path, "file", kPassedOver, ""};
}

struct KindRow {
    const char *one, *many;
};
// The kinds of objects, in the order the first line names them.
constexpr KindRow kKinds[] = {
    {"symbolic link", "symbolic links"}, {"special file", "special files"}, {"file", "files"},
    {"directory", "directories"},
};

// "1 symbolic link, 2 files": the objects of one outcome by kind.
std::string kindsText(const std::vector<const SkippedObject *> &of) {
    std::string text;
    for (const KindRow &kind : kKinds) {
        const auto n = std::count_if(of.begin(), of.end(), [&](const SkippedObject *s) { return s->object == kind.one; });
        if (n > 0) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? kind.one : kind.many);
    }
    return text;
}

} // namespace

std::optional<CopyCount> copyCount(const std::vector<ObjectReport> &reports) {
    std::optional<CopyCount> count;
    for (const ObjectReport &r : reports) {
        if (r.outcome != CIM_OBJECTS_MADE) continue;
        if (!count) count.emplace();
        if (S_ISDIR(r.type)) count->made.directories += r.count;
        if (S_ISREG(r.type)) count->made.files += r.count;
        count->made.bytes += r.bytes;
    }
    if (!count) return count;
    for (const ObjectReport &r : reports) {
        const std::string path = r.path.value_or("");
        switch (r.outcome) {
        case CIM_OBJECTS_MADE: break;
        case CIM_OBJECT_PASSED_OVER: count->skipped.push_back({path, objectOf(r.type), kPassedOver, ""}); break;
        case CIM_OBJECT_NOT_READ: count->skipped.push_back({path, objectOf(r.type), kNotRead, ""}); break;
        case CIM_OBJECT_NOT_WRITTEN:
            count->skipped.push_back({path, objectOf(r.type), kNotWritten, noRoom(r.errorNumber) ? kNoSpace : ""});
            break;
        case CIM_OBJECT_SET_ID_DROPPED: count->skipped.push_back({path, objectOf(r.type), kSetIdDropped, ""}); break;
        }
    }
    return count;
}

std::vector<SkippedObject> templateSkips(const std::vector<TreeObject> &notable) {
    std::vector<SkippedObject> skipped;
    for (const TreeObject &t : notable) skipped.push_back(fromTemplate(t));
    return skipped;
}

std::vector<SkippedObject> loggedSkips(const std::vector<CapturedEntry> &entries, const std::string &source,
                                       const std::string &target) {
    std::vector<SkippedObject> skipped;
    for (const CapturedEntry &e : entries) {
        if (e.kind != CIM_CAPTURE_LOG) continue;
        if (std::optional<std::string> path = pathIn(e.message, contract::kOpenSkipDetail)) {
            skipped.push_back({*path, objectAt(*path), kNotRead, ""});
        } else if (std::optional<std::string> made = pathIn(e.message, contract::kWriteSkipDetail)) {
            const std::string from = made->starts_with(target + "/") ? source + made->substr(target.size()) : "";
            skipped.push_back({*made, "file", kNotWritten, !from.empty() && outOfRoom(target, from) ? kNoSpace : ""});
        }
    }
    return skipped;
}

std::string skippedWords(const std::vector<SkippedObject> &skipped) {
    std::string words;
    for (const char *outcome : {kPassedOver, kNotRead, kNotWritten, kSetIdDropped}) {
        std::vector<const SkippedObject *> of;
        for (const SkippedObject &s : skipped)
            if (s.outcome == outcome) of.push_back(&s);
        if (of.empty()) continue;
        if (outcome == kSetIdDropped) {
            words += "; set-id bits dropped from " + kindsText(of);
            continue;
        }
        words += "; " + kindsText(of) + " " + outcome;
        if (outcome == kNotWritten && std::any_of(of.begin(), of.end(), [](const SkippedObject *s) {
                return s->reason == kNoSpace;
            }))
            words += " for lack of space";
    }
    return words;
}

} // namespace cimom
