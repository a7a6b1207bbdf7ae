// requestChecks.h: the checks every front end makes on a create or modify
// request before it reaches the provider, made with the provider's own
// readers: the properties it needs, paths that are absolute once trimmed as
// it trims them, a uid it reads as one and that names a user, a group that
// the group database knows, permission digits it reads as 0 to 7. A front
// end refuses what these find, and a dry run foretells the same refusal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "requests.h"

namespace cimom {

enum class Fault {
    missing,      // a property the provider needs has no value (or is not there)
    notAbsolute,  // a path that is not absolute once trimmed
    spaced,       // a path with white space at either end, which the provider would drop
    notAUserId,   // a uid the provider does not read as a user id
    unknownUser,  // a uid that names no user
    unknownGroup, // a primaryGroup that names no group, by name or by number
    notADigit,    // a permission digit the provider does not read as 0 to 7
};

struct RequestFault {
    Fault fault = Fault::missing;
    std::string property;
    std::string value; // as sent; empty for a missing property

    // Whether the provider refuses the request itself for this; for the
    // other faults it would carry the request out, and wrongly.
    bool providerRefuses() const;
    // One line saying why, the value quoted as sent.
    std::string reason() const;
};

// The first fault of a create (Operation::createInstance) or a modify
// (Operation::setInstance) request's properties, in the order the provider
// reads them; none when there is none. Names are matched without regard to
// case, the first of a name counting, as the provider looks them up.
std::optional<RequestFault> checkRequest(Operation operation, const std::vector<PropertyValue> &properties);

// A modify names its home twice: by its path's Name key, which the audit
// records, and by the instance's Name, which the provider acts on. Why the
// request is refused when the two name different directories once trimmed
// as the provider trims them; none when they agree or one is missing.
std::optional<std::string> namesDiffer(const CCIMObjectPath *path, const CCIMInstance *instance);

// The path rule of those checks alone, for one property wherever it comes
// (a key, a property): Name must be absolute once trimmed, newPathName and
// initFilePath absolute or blank (blank keeps the path or the default
// template). None for any other property, and for a value that passes.
std::optional<RequestFault> checkPath(const std::string &property, const std::string &value);

} // namespace cimom
