// skippedObjects.cpp: the skip entries read back to paths, each object
// named by its kind, and the counts in the first line's words.
#include "skippedObjects.h"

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

const char *objectOf(mode_t mode) {
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISREG(mode)) return "file";
    return "special file";
}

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

std::vector<SkippedObject> skippedObjects(const std::vector<TreeObject> &notable,
                                          const std::vector<CapturedEntry> &entries, const std::string &templateDir,
                                          const std::string &home) {
    std::vector<SkippedObject> skipped;
    for (const TreeObject &t : notable) skipped.push_back(fromTemplate(t));
    for (const CapturedEntry &e : entries) {
        if (e.kind != CIM_CAPTURE_LOG) continue;
        if (std::optional<std::string> path = pathIn(e.message, contract::kOpenSkipDetail)) {
            // A special file is opened for nothing and logged so: the
            // template's walk has counted it already.
            const bool known = std::any_of(notable.begin(), notable.end(),
                                           [&](const TreeObject &t) { return t.path == *path; });
            if (!known) skipped.push_back({*path, objectAt(*path), kNotRead, ""});
        } else if (std::optional<std::string> made = pathIn(e.message, contract::kWriteSkipDetail)) {
            const std::string source = made->starts_with(home + "/") ? templateDir + made->substr(home.size()) : "";
            skipped.push_back({*made, "file", kNotWritten, !source.empty() && outOfRoom(home, source) ? kNoSpace : ""});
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
