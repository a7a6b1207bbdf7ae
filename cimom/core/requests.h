// requests.h: one request to a loaded provider and what came of it. A
// Request names the operation and the records to build; perform() builds
// them, makes the round trip, and collects the answer, the thread's last
// exception and the entries the call wrote, as plain values that outlive
// every record. Nothing here knows about the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cimapi.h"
#include "homeDirContract.h"
#include "providerLoader.h"
#include "roundTrip.h"

namespace cimom {

inline constexpr const char *kDefaultClass = contract::kClassName;

struct PropertyValue {
    std::string name;
    int type = CIM_TYPE_STRING;
    std::optional<std::string> value; // empty: present without a value
};

struct Request {
    Operation operation = Operation::getInstance;
    std::string className = kDefaultClass;
    // The object path's Name key; without one the path names the class alone.
    std::optional<std::string> name;
    // create and modify: the instance's properties in order; set property:
    // the one property sent.
    std::vector<PropertyValue> properties;
    std::string propertyName; // get property
    std::string argument;     // passed through: query text or method name
};

struct InstanceView {
    std::string className;
    std::vector<PropertyValue> properties;
};

struct CapturedEntry {
    CIMCaptureKind kind = CIM_CAPTURE_DEBUG;
    std::string function; // debug and error lines
    std::string message;  // debug line, error line, or log detail
    std::string domain, source, summary; // log entries
    int category = 0, severity = 0;
};

// What the provider reported of objects its walk met (cim_reportObjects):
// one object (count 1, its path), or a group alike (no path).
struct ObjectReport {
    CIMObjectOutcome outcome = CIM_OBJECTS_MADE;
    std::uint32_t type = 0; // S_IFMT bits; 0 not known
    std::string function;
    std::optional<std::string> path;
    int errorNumber = 0;
    std::uint64_t count = 0, bytes = 0;
};

struct Outcome {
    Operation operation = Operation::getInstance;
    std::string className;
    std::optional<std::string> name;
    bool succeeded = false;
    std::string verdict;  // how success or failure was decided
    bool returned = false; // the entry point's answer was non-zero
    std::optional<InstanceView> instance; // get instance
    std::optional<PropertyValue> property; // get property
    std::optional<ExceptionInfo> exception;
    std::vector<CapturedEntry> entries; // in the order the call wrote them
    std::vector<ObjectReport> objects;  // in the order the call reported them
    std::vector<PropertyValue> sent;    // the instance or property sent, if any
};

// Runs one request on the calling thread, as the principal set on it with
// cim_setPrincipal. Throws std::bad_alloc when a record cannot be built.
Outcome perform(const ProviderLibrary &provider, const Request &request);

// The get instance that shows what a create or modify request left behind:
// the instance's Name, or for a move the new path. None for other requests.
std::optional<Request> resultingInstanceRequest(const Request &request);

// "string", "boolean", or "type N".
std::string typeName(int type);

// The first property of the name, told apart without regard to case: the
// one the provider reads. Null when none is sent.
const PropertyValue *findProperty(const std::vector<PropertyValue> &props, const char *name);

} // namespace cimom
