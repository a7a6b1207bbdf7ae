// output.h: what a request did, for people (a table) and for scripts (JSON).
// Debug lines appear only when asked for; log entries and error lines always.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "requests.h"

namespace cimom {

void printOutcome(std::ostream &os, const Outcome &outcome, bool showDebug);
nlohmann::ordered_json outcomeJson(const Outcome &outcome, bool showDebug);

// The instance's properties as a table, indented under a summary line;
// hideEmpty leaves out those the provider gave no text.
void printInstance(std::ostream &os, const InstanceView &inst, bool hideEmpty = false);
// One captured entry as an object: kind, message, and its other fields.
nlohmann::ordered_json entryJson(const CapturedEntry &entry);

// A property value as a table cell: "" for the empty text, (no value) for none.
std::string displayValue(const std::optional<std::string> &value);

// Text fit for a terminal: control characters (line ends, carriage returns,
// escape sequences, tabs) written as C escapes, so that a name can neither
// split a line nor redraw what was printed before it. A backslash stays, so
// that a command a note suggests can still be pasted.
std::string printable(std::string_view text);

} // namespace cimom
