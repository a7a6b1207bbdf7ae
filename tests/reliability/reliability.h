// reliability.h: what the reliability suite shares beyond tests/support: the
// skeleton its requests copy, the request properties it sends, and the
// provider's documented message texts against which every report is judged.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cimapi.h"
#include "scratchRoot.h"
#include "testSupport.h"
#include "tree.h"

namespace reliab {

using wbemtest::writeFile;

// ---- trees ------------------------------------------------------------------

// A skeleton with the three init files, hidden files, nested directories,
// files longer than one copy chunk, an empty file and unusual mode bits.
inline void makeSkeleton(const std::string &dir, const std::string &tag = "skel") {
    ::mkdir(dir.c_str(), 0755);
    // The tag is in the contents, not in the names, so skeletons made with two tags have the same
    // layout but different bytes. That lets a comparison tell which of two skeletons a copied tree
    // came from.
    writeFile(dir + "/local.login", "login " + tag + "\n");
    // The modes are spread on purpose: 0640 here, 0600 on the next file, 0444 and 0751 further
    // down. A copy that gave each file one fixed mode could not match them all.
    writeFile(dir + "/local.profile", "profile " + tag + "\n", 0640);
    writeFile(dir + "/local.cshrc", "cshrc " + tag + "\n", 0600);
    // The leading dot matters: a directory walk that passes over hidden names would lose this
    // file, and the tree comparison would show it missing.
    writeFile(dir + "/.bashrc", "bashrc " + tag + "\n");
    // Zero length covers a copy whose first read already reports the end of the file; the file
    // must still appear at the destination. Mode 0444 has no write bit, so the copy also has to
    // end up with a file its owner may not write by mode.
    writeFile(dir + "/empty", "", 0444);
    ::mkdir((dir + "/sub").c_str(), 0700);
    ::chmod((dir + "/sub").c_str(), 0700);
    // Numbered lines make each stretch of the file different, so a chunk dropped, repeated or put
    // in the wrong place changes the bytes.
    std::string big;
    // Stops at the first whole line that brings the size to 20000 or more. With the tag "skel" the
    // lines are 7, 8, 9 and then 10 bytes long: 70 + 720 + 8100 = 8890 bytes for 0 to 999, then
    // 1111 lines of 10, which is exactly 20000 and ends with "skel:2110". Tags of equal length
    // give files of equal size, so a size check alone would not tell them apart.
    for (int i = 0; big.size() < 20000; ++i) big += tag + ":" + std::to_string(i) + "\n";
    writeFile(dir + "/sub/big", big, 0600);
    ::mkdir((dir + "/sub/deeper").c_str(), 0755);
    // Two levels down, so the copy has to recurse more than once. The digits 7, 5 and 1 all
    // differ, which exposes a mix-up between owner, group and world; the text has no final
    // newline.
    writeFile(dir + "/sub/deeper/x", "x " + tag, 0751);
}

// ---- requests -----------------------------------------------------------------

using Props = std::vector<std::pair<const char *, const char *>>;

// A create or modify request's properties for the home directory at `path`.
inline Props homeProps(const char *path, const char *skel, const char *owner = "7", const char *group = "1",
                       const char *world = "0") {
    // The list holds bare pointers: path, skel and the three digits must outlive each use of the
    // result, while the literals last for the whole program. Callers adapt the list afterwards,
    // finding "uid" by its name to replace the value or appending "newPathName", so renaming a key
    // here would silently turn such a replacement into no change.
    return {{"CSName", "host"},          {"userName", "nobody"},    {"uid", "65534"},
            {"primaryGroup", "nogroup"}, {"Name", path},            {"initFilePath", skel},
            {"initFiles", "1"},          {"autoMountHomeDir", "0"}, {"homeDirForceModify", "0"},
            {"homeDirAllowModifyServer", "0"}, {"ownerPerms", owner}, {"groupPerms", group},
            {"worldPerms", world}};
}

// ---- documented messages ----------------------------------------------------------

struct ExceptionText {
    // Zero is a real code here, used by many rows of the table; it is a negative code that stands
    // for no exception, as describe() shows.
    int code;
    // A null text makes exceptionDocumented() accept whatever text comes with that code and
    // function, since the class name is chosen by the request. The marker exceptions of the stress
    // test pass through such a row.
    const char *text; // null: the class name itself
    // Compared in full. The same text may be documented for several functions, and a match under
    // another function's name does not count.
    const char *function;
};

// Kept without a newline because the texts serve two checks: exceptionDocumented() compares them
// as they stand, and isMissingPropertyLine() appends "\n" for the debug line. A newline added here
// would break both.
inline constexpr const char *kMissingPropertyMessages[] = {
    "CSNameProp is NULL", "userNameProp is NULL", "uidProp is NULL", "primaryGroupProp is NULL", "NameProp is NULL",
    "autoMountHomeDir is NULL", "homeDirForceModify is NULL", "homeDirAllowModifyServer is NULL"};

// Rows are matched whole and their order does not matter. Texts are compared to the last
// character, so the space at the end of "CCIMInstance " is part of the row. One text may need
// several rows: "Attempting to delete an important directory" stands under code 10 and under code
// 1.
inline constexpr ExceptionText kExceptions[] = {
    {1, "Invalid Parameter passed in", "cp_enumInstances"},
    {2, "Class Not Found", "cp_enumInstances"},
    {1, "CCIMObjectPath = NULL", "cp_enumInstanceNames"},
    {2, "Class Not Found", "cp_enumInstanceNames"},
    {1, "Invalid Parameter passed in", "cp_getInstance"},
    {2, "Class Not Found", "cp_getInstance"},
    {1, "CCIMObjectPath or Property Name = NULL", "cp_getProperty"},
    {2, nullptr, "cp_getProperty"},
    {1, "CCIMInstance ", "cp_createInstance"},
    {2, "Class Not Found", "cp_createInstance"},
    {1, "CCIMObjectPath or Instance = NULL", "cp_setInstance"},
    {2, "Class Not Found", "cp_setInstance"},
    {1, "CCIMObjectPath or Property = NULL", "cp_setProperty"},
    {2, "Class Not Found", "cp_setProperty"},
    {1, "CCIMObjectPath = NULL", "cp_deleteInstance"},
    {2, "Class Not Found", "cp_deleteInstance"},
    {2, "CCIMObjectPath = NULL", "cp_enumInvokeMethod"},
    {2, nullptr, "cp_invokeMethod"},
    {1, "CCIMObjectPath = NULL", "cp_execQuery"},
    {2, nullptr, "cp_execQuery"},
    {1, "CCIMObjectPath = NULL", "cp_authorizeFilter"},
    {2, nullptr, "cp_authorizeFilter"},
    {1, "CCIMObjectPath = NULL", "cp_activateFilter"},
    {2, "Class Not Found", "cp_activateFilter"},
    {1, "CCIMObjectPath = NULL", "cp_deactivateFilter"},
    {2, nullptr, "cp_deactivateFilter"},
    {1, "CCIMObjectPath = NULL", "cp_mustPoll"},
    {2, nullptr, "cp_mustPoll"},
    {1, "Object Path is NULL", "cp_getInstance"},
    {1, "pathName is NULL", "cp_getInstance"},
    {1, "Object Path is NULL", "cp_getProperty"},
    {1, "pPropName is NULL", "cp_getProperty"},
    {1, "CCIMInstance is NULL", "cp_getProperty"},
    {1, "Object Path is NULL", "cp_setInstance"},
    {1, "CCIMInstance is NULL", "cp_setInstance"},
    {1, "KeyProps is NULL", "cp_setInstance"},
    {1, "pathName is NULL", "cp_setInstance"},
    {1, "Object Path is NULL", "cp_deleteInstance"},
    {1, "KeyProps is NULL", "cp_deleteInstance"},
    {1, "pathName is NULL", "cp_deleteInstance"},
    {5, "cp_enumInstanceNames not Supported for Vellmar_UserHomeDirectory", "cp_enumInstanceNames_Vellmar_UserHomeDirectory"},
    {5, "cp_enumInstances not Supported for Vellmar_UserHomeDirectory", "cp_enumInstances_Vellmar_UserHomeDirectory"},
    {5, "cp_setProperty not Supported for Vellmar_UserHomeDirectory", "cp_setProperty_Vellmar_UserHomeDirectory"},
    {5, "cp_invokeMethod not Supported for Vellmar_UserHomeDirectory", "cp_invokeMethod_Vellmar_UserHomeDirectory"},
    {5, "Events not currently supported for this provider", "cp_authorizeFilter"},
    {5, "Events not currently supported for this provider", "cp_activateFilter"},
    {5, "Events not currently supported for this provider", "cp_deactivateFilter"},
    {5, "Events not currently supported for this provider", "cp_mustPoll"},
    {0, "Failed to make directory", "mkDirWithPerms"},
    {0, "Destination directory is not set", "copyDirObj"},
    {3, "Out of memory", "copyDirObj"},
    {3, "Out of memory", "chownDirBranch"},
    {1, "pathName is NULL", "performCreateHomeDir"},
    {1, "Directory path already exists", "performCreateHomeDir"},
    {3, "Out of memory", "performCreateHomeDir"},
    {0, "Failed to rename .login", "performCreateHomeDir"},
    {0, "Failed to rename .profile", "performCreateHomeDir"},
    {0, "Failed to rename .cshrc", "performCreateHomeDir"},
    {0, "Failed to set permissions on new directory", "performCreateHomeDir"},
    {0, "Skeleton directory not found", "copyDirBranch"},
    {0, "Error reading skeleton directory (path written to log file)", "copyDirBranch"},
    {0, "Destination lies inside the skeleton directory (path written to log file)", "copyDirBranch"},
    {0, "Failed to change owner of new directory (path written to log file)", "chownDirBranch"},
    {10, "Attempting to delete an important directory", "deleteHomeDir"},
    {0, "Failed to set permissions on directory", "ModifyHomeDir"},
    {1, "Destination path already exists (path written to log file)", "ModifyHomeDir"},
    {3, "Out of memory", "ModifyHomeDir"},
    {1, "Invalid destination path", "ModifyHomeDir"},
    {0, "1 - Execution of mv failed", "ModifyHomeDir"},
    {0, "2 - Execution of mv failed", "ModifyHomeDir"},
    {0, "3 - Execution of mv failed", "ModifyHomeDir"},
    {1, "Attempting to delete an important directory", "deleteHomeDir"},
    {0, "Error removing file (file name logged in log file)", "emptyDir"},
    {0, "Error removing directory (file name logged in log file)", "emptyDir"},
};

// A line is documented by function and format together. The format is no full printf format:
// matchesFormat() gives meaning to its first "%s" and takes everything else literally.
struct LineText {
    const char *function;
    const char *format;
};

// The newline belongs to the text, and so does its absence in the Init_User row. These lines are
// not always the exception's text plus a newline: the second and third mv failures carry an extra
// " (2)" here that kExceptions does not have.
inline constexpr LineText kDebugLines[] = {
    {"cp_enumInstances", "ObjectPath is NULL\n"},
    {"cp_enumInstances", "No Class Found for %s\n"},
    {"cp_enumInstanceNames", "ObjectPath is NULL\n"},
    {"cp_enumInstanceNames", "No Such Class %s\n"},
    {"cp_getInstance", "ObjectPath is NULL\n"},
    {"cp_getInstance", "No Such Class %s\n"},
    {"cp_getInstance", "pathName is NULL\n"},
    {"cp_getProperty", "Invalid Parameter passed in\n"},
    {"cp_getProperty", "No Such Class %s\n"},
    {"cp_getProperty", "ObjectPath is NULL\n"},
    {"cp_getProperty", "instance is NULL\n"},
    {"cp_getProperty", "pPropName is NULL\n"},
    {"cp_createInstance", "CCIMInstance is NULL\n"},
    {"cp_createInstance", "No Class Found for %s\n"},
    {"cp_createInstance", "instance is NULL\n"},
    {"cp_setInstance", "Invalid Parameter\n"},
    {"cp_setInstance", "Class Not found %s\n"},
    {"cp_setInstance", "ObjectPath is NULL\n"},
    {"cp_setInstance", "instance is NULL\n"},
    {"cp_setInstance", "KeyProps is NULL\n"},
    {"cp_setInstance", "pathName is NULL\n"},
    {"cp_setProperty", "ObjectPath or Property is NULL\n"},
    {"cp_setProperty", "No Such Class %s \n"},
    {"cp_deleteInstance", "Invalid Paramter: ObjectPath is NULL\n"},
    {"cp_deleteInstance", "No Such Class %s\n"},
    {"cp_deleteInstance", "ObjectPath is NULL\n"},
    {"cp_deleteInstance", "KeyProps is NULL\n"},
    {"cp_deleteInstance", "pathName is NULL\n"},
    {"cp_enumInvokeMethod", "ObjectPath is NULL for cp_invokeMethod\n"},
    {"cp_invokeMethod", "No Such Class %s\n"},
    {"cp_execQuery", "ObjectPath is NULL for cp_execQuery\n"},
    {"cp_execQuery", "No Such Class %s\n"},
    {"cp_authorizeFilter", "ObjectPath is NULL for cp_authorizeFilter\n"},
    {"cp_authorizeFilter", "No Such Class %s\n"},
    {"cp_activateFilter", "FindEntry returned -1\n"},
    {"cp_deactivateFilter", "ObjectPath is NULL for cp_deactivateFilter\n"},
    {"cp_deactivateFilter", "No Such Class %s\n"},
    {"cp_mustPoll", "ObjectPath is NULL for cp_mustPoll\n"},
    {"cp_mustPoll", "No Such Class %s\n"},
    {"cp_enumInstanceNames_Vellmar_UserHomeDirectory", "Not Supported\n"},
    {"cp_enumInstances_Vellmar_UserHomeDirectory", "Not Supported\n"},
    {"cp_setProperty_Vellmar_UserHomeDirectory", "Not Supported\n"},
    {"cp_invokeMethod_Vellmar_UserHomeDirectory", "Not Supported\n"},
    {"mkDirWithPerms", "Failed to make directory\n"},
    {"copyDirObj", "Destination directory is not set\n"},
    {"copyDirObj", "Out of memory\n"},
    {"chownDirBranch", "Out of memory\n"},
    {"performCreateHomeDir", "pathName is NULL\n"},
    {"performCreateHomeDir", "Directory path already exists\n"},
    {"performCreateHomeDir", "Out of memory\n"},
    {"performCreateHomeDir", "Failed to rename .login\n"},
    {"performCreateHomeDir", "Failed to rename .profile\n"},
    {"performCreateHomeDir", "Failed to rename .cshrc\n"},
    {"performCreateHomeDir", "Failed to set permissions on new directory\n"},
    {"ModifyHomeDir", "Attempting to delete an important directory\n"},
    {"ModifyHomeDir", "Failed to set permissions on directory\n"},
    {"ModifyHomeDir", "Destination path already exists (path written to log file)\n"},
    {"ModifyHomeDir", "Out of memory\n"},
    {"ModifyHomeDir", "Invalid destination path\n"},
    {"ModifyHomeDir", "1 - Execution of mv failed\n"},
    {"ModifyHomeDir", "2 - Execution of mv failed (2)\n"},
    {"ModifyHomeDir", "3 - Execution of mv failed (2)\n"},
    {"deleteHomeDir", "Attempting to delete an important directory\n"},
    {"emptyDir", "Error removing file (file name logged in log file)\n"},
    {"emptyDir", "Error removing directory (file name logged in log file)\n"},
    {"Init_User", "Unable to set locale to local env. Defaulting to en_US"},
};

// With a single row, any other entry of the error kind is reported as undocumented.
inline constexpr LineText kErrorLines[] = {{"cp_execQuery", "'cp_enumInstances' failed."}};

// These have no function column, because undocumentedEntry() consults them for log entries whose
// function is empty. A row ending in "%s" accepts anything after its fixed beginning.
inline constexpr const char *kLogDetails[] = {
    "Invalid Parameter for cp_enumInstances",
    "No Class found %s",
    "Object Class is NULL for cp_enumInstanceNames",
    "No Such Class %s for cp_enumInstanceNames",
    "ObjectPath is NULL for cp_getInstance",
    "No Such Class %s for cp_getInstance",
    "Object Class or Property name is NULL",
    "No Such Class %s for cp_getPropperty",
    "Invalid Parameter passed in for cp_createInstance",
    "No Such Class %s",
    "Invalid Parameter Object Class or Instance is NULL",
    "No Such Class %s for cp_setInstance",
    "Object or Property name Class is NULL",
    "No Such Class %s found for cp_setProperty",
    "Invalid Parameter: Object Class is NULL",
    "No Such Class %s for cp_deleteInstance",
    "Object Class is NULL for cp_invokeMethod",
    "No Such Class %s for cp_invokeMethod",
    "Invalid Parameter: ObjectPath is NULL for cp_execQuery",
    "No Such Class %s for execQuery",
    "Invalid Parameter: ObjectPath is NULL for cp_authorizeFilter",
    "No Such Class %s for cp_authorizeFilter",
    "No Class found for cp_activateFilter",
    "Invalid Parameter: ObjectPath is NULL for cp_deactivateFilter",
    "No Such Class %s for cp_deactivateFilter",
    "Invalid Parameter: ObjectPath is NULL for cp_mustPoll",
    "No Such Class %s for cp_mustPoll",
    "Directory permissions could not be set for %s.",
    "Directory could not be created: %s.",
    "Error reading %s",
    "An error occurred opening %s. Skipping file.",
    "Could not discern permissions for %s. Using default permissions of 755.",
    "An error occurred writing to %s. Skipping file.",
    "Group ID not found: %s",
    "Can't chown: %s - Invalid file or directory?",
    "Can't chown the directory: %s",
    "Destination path %s already exists",
    "Could not move %s",
    "The home directory is now at %s",
    "What could not be removed of the old home is at %s",
    "Permissions could not be set for directory: %s.",
    "Error removing file: %s",
    "Error removing directory: %s",
    "Permissions error removing directory: %s",
};

// The copy's skip entries: a file not opened, a file not written.
inline constexpr char kOpenSkip[] = "An error occurred opening %s. Skipping file.";
// This text and kOpenSkip also stand spelled out in kLogDetails. A change of wording has to be
// made in both places, or undocumentedEntry() and reportsDisagree() would judge the same log entry
// by different texts.
inline constexpr char kWriteSkip[] = "An error occurred writing to %s. Skipping file.";
// Log entries after which a request may still succeed: the failure was
// logged and passed over.
inline constexpr const char *kPassOverDetails[] = {
    "Directory permissions could not be set for %s.",
    kOpenSkip,
    "Could not discern permissions for %s. Using default permissions of 755.",
    kWriteSkip,
    "Group ID not found: %s",
    "Permissions error removing directory: %s",
};

// Whether `text` is `format` with its one "%s" (if any) replaced by some text.
inline bool matchesFormat(std::string_view format, std::string_view text) {
    // Without a "%s" there is nothing to fill in, so the text must equal the format exactly.
    size_t at = format.find("%s");
    if (at == std::string_view::npos) return format == text;
    std::string_view head = format.substr(0, at), tail = format.substr(at + 2);
    // The length test comes first for two reasons. It keeps the subtraction below from wrapping
    // around, and it stops head and tail from sharing characters. For "Destination path %s already
    // exists" they are 17 and 15 characters long; "Destination path already exists" begins and
    // ends correctly but has 31 characters, fewer than 32, so it is refused. An empty replacement
    // is accepted.
    return text.size() >= head.size() + tail.size() && text.substr(0, head.size()) == head &&
           text.substr(text.size() - tail.size()) == tail;
}

// The table is taken by reference so that an array keeps its length and can be walked by the loop.
template <typename Table>
bool lineDocumented(const Table &table, const std::string &fn, const std::string &msg) {
    // Function and message must fit the same row; a known message from the wrong function stays
    // undocumented.
    for (auto &row : table)
        if (fn == row.function && matchesFormat(row.format, msg)) return true;
    return false;
}

// Serves both lists of plain formats. Against kLogDetails the answer means the entry is known;
// against kPassOverDetails it means the request may still have succeeded, which is how the stress
// test tells a failed create.
template <typename Table>
bool detailIn(const Table &table, const std::string &detail) {
    for (const char *f : table)
        if (matchesFormat(f, detail)) return true;
    return false;
}

// The text standing for "%s" in a detail of that format, if it is one.
inline std::optional<std::string> argumentIn(std::string_view format, const std::string &detail) {
    // The match must come before the arithmetic, which relies on the detail being at least as long
    // as the format without its "%s". The format must contain a "%s": without one, a matching
    // detail would make substr() throw.
    if (!matchesFormat(format, detail)) return std::nullopt;
    // The position is found in the format but holds for the detail too, as both begin with the
    // same fixed text.
    size_t at = format.find("%s");
    // The format's size less 2 is the length of the fixed text. For "Error reading %s" that is 14,
    // so "Error reading /a/b" with its 18 characters yields 4 characters from position 14: "/a/b".
    return detail.substr(at, detail.size() - (format.size() - 2));
}

// Where a copy's object reports and its skip entries disagree, described;
// empty when they agree. The object manager counts from the reports, so
// each file the log says was not opened or not written must be among them
// under the same path, each object not read or not written must carry the
// errno that explains it, and a copy reports what it made once: its files
// and its directories.
inline std::string reportsDisagree(const std::vector<wbemtest::Entry> &entries,
                                   const std::vector<wbemtest::ObjectEntry> &objects) {
    // Path and outcome must belong to the same object; the right path with an outcome outside the
    // list does not count.
    auto reported = [&](const std::string &path, std::initializer_list<CIMObjectOutcome> outcomes) {
        return std::any_of(objects.begin(), objects.end(), [&](const wbemtest::ObjectEntry &o) {
            return o.path == path && std::find(outcomes.begin(), outcomes.end(), o.outcome) != outcomes.end();
        });
    };
    // This loop checks one direction, from the log to the reports. An object reported without a
    // skip entry in the log raises no complaint here.
    for (const auto &e : entries) {
        if (e.kind != CIM_CAPTURE_LOG) continue;
        std::optional<std::string> opened = argumentIn(kOpenSkip, e.message);
        // A file that was not opened may be reported in either of two ways, whereas an unwritten
        // one below has a single accepted outcome.
        if (opened && !reported(*opened, {CIM_OBJECT_NOT_READ, CIM_OBJECT_PASSED_OVER}))
            return "logged as not opened, never reported: " + *opened;
        std::optional<std::string> written = argumentIn(kWriteSkip, e.message);
        if (written && !reported(*written, {CIM_OBJECT_NOT_WRITTEN}))
            return "logged as not written, never reported: " + *written;
    }
    long tallies = 0;
    for (const auto &o : objects) {
        if (o.outcome == CIM_OBJECTS_MADE) ++tallies;
        // A passed-over object may have errno 0, as it is not one of the two outcomes tested here.
        if ((o.outcome == CIM_OBJECT_NOT_READ || o.outcome == CIM_OBJECT_NOT_WRITTEN) && o.errorNumber == 0)
            return "reported without its errno: " + o.path;
    }
    // None at all is accepted, for entries in which no copy reported what it made. Otherwise there
    // must be exactly two, one for files and one for directories, so the lists passed in should
    // cover one copy at most: two full copies captured together would count 4 and be described as
    // a disagreement.
    if (tallies != 0 && tallies != 2) return "what the copy made reported " + std::to_string(tallies) + " times";
    return "";
}

inline bool exceptionDocumented(const wbemtest::LastError &e) {
    // Code, function and text have to agree within one row; the null test comes before the
    // comparison because a null text must not be compared.
    for (auto &row : kExceptions)
        if (e.code == row.code && e.function == row.function && (!row.text || e.text == row.text)) return true;
    // The missing-property texts are accepted as exceptions for cp_getProperty with code 1, which
    // saves repeating eight rows in kExceptions.
    for (const char *m : kMissingPropertyMessages)
        if (e.code == 1 && e.function == "cp_getProperty" && e.text == m) return true;
    return false;
}

inline bool isMissingPropertyLine(const std::string &fn, const std::string &msg) {
    // As debug lines the same texts are documented for these two functions alone, not for
    // cp_getProperty, where they appear as exceptions.
    if (fn != "cp_createInstance" && fn != "cp_setInstance") return false;
    for (const char *m : kMissingPropertyMessages)
        if (msg == std::string(m) + "\n") return true;
    return false;
}

// The first captured entry that no failure table documents, described; an
// empty text when every entry is documented.
inline std::string undocumentedEntry(const std::vector<wbemtest::Entry> &entries) {
    for (auto &e : entries) {
        // Starts as false, so an entry is undocumented until a table accepts it, and a kind with
        // no case of its own is described rather than passed.
        bool ok = false;
        switch (e.kind) {
        case CIM_CAPTURE_DEBUG:
            ok = lineDocumented(kDebugLines, e.function, e.message) || isMissingPropertyLine(e.function, e.message);
            break;
        case CIM_CAPTURE_ERROR: ok = lineDocumented(kErrorLines, e.function, e.message); break;
        case CIM_CAPTURE_OBJECTS: break; // never among captured(): reportedObjects() has them
        case CIM_CAPTURE_LOG:
            // The function decides which rule applies. An empty one sends the message to
            // kLogDetails; a log entry that names a function is accepted in one exact form, the
            // locale fallback, and anything else with a function is undocumented.
            ok = e.function.empty() ? detailIn(kLogDetails, e.message)
                                    : e.function == "libWBEMuser.so: Error initializing locale for libWBEMuser" &&
                                          e.message == "defaulting locale to en_US";
            break;
        }
        // Stops at the first offender, so later ones stay unseen until it is dealt with. The kind
        // is printed as its number.
        if (!ok) return "undocumented entry kind " + std::to_string(e.kind) + " [" + e.function + "] \"" + e.message + "\"";
    }
    return "";
}

inline std::string describe(const wbemtest::LastError &e) {
    // The test is for less than zero because code 0 is an ordinary exception, such as a failed mv.
    // Text and function are put in quotes so that an empty one or a trailing space can be seen in
    // the failure message.
    return e.code < 0 ? "no exception"
                      : "exception (" + std::to_string(e.code) + ", \"" + e.text + "\", \"" + e.function + "\")";
}

} // namespace reliab
