// skippedObjects.h: what a copy of the template did not take as it was,
// so that the first line of a create (and of a move) never reads as a
// clean copy when it was not one. Two sources, neither a walk of the new
// home: the template's own walk, which the command makes anyway for its
// counts (symbolic links and special files passed over, files whose
// set-id bits the copy drops), and the log entries the request wrote (what
// the copy could not read or could not write).
#pragma once

#include <string>
#include <vector>

#include "homeTree.h"
#include "requests.h"

namespace cimom {

struct SkippedObject {
    std::string path;    // in the template; in the new home for one not written
    std::string object;  // "symbolic link", "FIFO", "file", "directory", ...
    std::string outcome; // "passed over", "not read", "not written", "set-id bits dropped"
    std::string reason;  // "no space left", or empty
};

// From the template's notable objects and the request's log entries; a
// file not written counts as one for lack of space when the new home's
// file system has less room left than the template's file needs.
std::vector<SkippedObject> skippedObjects(const std::vector<TreeObject> &notable,
                                          const std::vector<CapturedEntry> &entries, const std::string &templateDir,
                                          const std::string &home);

// "; 1 symbolic link, 1 special file passed over; 1 file not read; 1 file
// not written for lack of space; set-id bits dropped from 1 file", in that
// order, each part only when there is something; empty for nothing.
std::string skippedWords(const std::vector<SkippedObject> &skipped);

} // namespace cimom
