// skippedObjects.h: what a copy did not take as it was, so that the first
// line of a create (and of a move) never reads as a clean copy when it was
// not one. Three sources, none a walk of the new home: what the request's
// own copy reported of itself (a create: what it made, and each object it
// passed over, could not read or write, or took without its set-id bits),
// the template's walk of a dry run (what a copy would not take as it is),
// and the log entries of a move (what its copy could not read or write).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "homeTree.h"
#include "requests.h"

namespace cimom {

struct SkippedObject {
    std::string path;    // in the template; in the new home for one not written
    std::string object;  // "symbolic link", "special file", "file", "directory"
    std::string outcome; // "passed over", "not read", "not written", "set-id bits dropped"
    std::string reason;  // "no space left", or empty
};

// A copy as it reported itself: the files and directories it made (a file
// not written in full among them) and their bytes, and what it skipped.
struct CopyCount {
    Tally made;
    std::vector<SkippedObject> skipped;
};

// From the request's object reports; none when no copy reported what it
// made. A file not written counts as one for lack of space when its write
// failed with ENOSPC or EDQUOT.
std::optional<CopyCount> copyCount(const std::vector<ObjectReport> &reports);

// What a copy of the template would not take as it is, from its walk.
std::vector<SkippedObject> templateSkips(const std::vector<TreeObject> &notable);

// From a move's log entries; a file not written counts as one for lack of
// space when the target's file system has less room left than the source's
// file needs.
std::vector<SkippedObject> loggedSkips(const std::vector<CapturedEntry> &entries, const std::string &source,
                                       const std::string &target);

// "; 1 symbolic link, 1 special file passed over; 1 file not read; 1 file
// not written for lack of space; set-id bits dropped from 1 file", in that
// order, each part only when there is something; empty for nothing.
std::string skippedWords(const std::vector<SkippedObject> &skipped);

} // namespace cimom
