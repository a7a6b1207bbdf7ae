// requestChecks.cpp: the request checks, walking the provider's own table of
// the properties it reads and calling its own readers.
#include "requestChecks.h"

#include <strings.h>

#include "accounts.h"
#include "cimapi.h"
#include "homeDirContract.h"

namespace cimom {

namespace {

using contract::Check;
using contract::RequestProperty;

// Only the first property of the name counts: if that one has no value the result is null, even
// when a later duplicate carries one.
const PropertyValue *sent(const std::vector<PropertyValue> &props, const char *name) {
    const PropertyValue *p = findProperty(props, name);
    return p && p->value ? p : nullptr;
}

// A path is acted on once trimmed; a blank one is allowed where it keeps
// the current path or the default template.
std::optional<Fault> pathFault(contract::RequestIndex index, const std::string &text) {
    const bool blankAllowed = index != contract::kReqName;
    const std::string_view path = contract::trimmedText(text);
    // For Name, a text of blanks trims to nothing and is notAbsolute, while the same text as
    // newPathName passes. "home/a" is notAbsolute for all three path properties, since its first
    // character after trimming is not a slash.
    if (path.empty() ? !blankAllowed : path.front() != '/') return Fault::notAbsolute;
    // The provider would act on another text than the one sent, and the
    // audit and the checks would name one it never touches.
    if (!path.empty() && path.size() != text.size()) return Fault::spaced;
    return std::nullopt;
}

// The path properties and primaryGroup are chosen by their index, before the row's own check is
// looked at. The other rows go by row.check, and one marked Check::none accepts whatever text was
// sent.
std::optional<Fault> valueFault(contract::RequestIndex index, const RequestProperty &row, const std::string &text) {
    switch (index) {
    case contract::kReqName:
    case contract::kReqInitFilePath:
    case contract::kReqNewPathName: return pathFault(index, text);
    case contract::kReqPrimaryGroup:
        if (!groupByText(text)) return Fault::unknownGroup;
        return std::nullopt;
    default: break;
    }
    uid_t uid = 0;
    unsigned long long digit = 0;
    switch (row.check) {
    case Check::userId:
        // Reading the number comes before looking up the account, because uid is meaningful only
        // once parseUserId succeeds. The two failures also stay distinct: providerRefuses is true
        // for notAUserId and false for unknownUser.
        if (!contract::parseUserId(text.c_str(), &uid)) return Fault::notAUserId;
        if (!accountByUid(uid)) return Fault::unknownUser;
        return std::nullopt;
    case Check::digit:
        if (!contract::parseDigit(text.c_str(), &digit)) return Fault::notADigit;
        return std::nullopt;
    case Check::none: break;
    }
    return std::nullopt;
}

} // namespace

bool RequestFault::providerRefuses() const {
    return fault == Fault::missing || fault == Fault::notAUserId || fault == Fault::notADigit;
}

std::string RequestFault::reason() const {
    const std::string quoted = property + " '" + value + "'";
    switch (fault) {
    case Fault::missing: return "the provider refuses a request without a value for " + property;
    case Fault::notAbsolute: return quoted + " is not an absolute path";
    case Fault::spaced: return quoted + " begins or ends with white space, which the provider would drop";
    case Fault::notAUserId: return "the provider refuses uid '" + value + "', not a user id";
    case Fault::unknownUser: return "uid '" + value + "' names no user";
    case Fault::unknownGroup: return "primaryGroup '" + value + "' names no group";
    case Fault::notADigit: return "the provider refuses " + quoted + ", not a digit from 0 to 7";
    }
    // The switch handles every Fault and each case returns, so this is reached only with a value
    // that is none of the enumerators.
    return quoted;
}

std::optional<RequestFault> checkPath(const std::string &property, const std::string &value) {
    // The property is matched without regard to case, but the fault carries the table's spelling
    // of the name, so messages read the same however the caller wrote it.
    for (contract::RequestIndex i : {contract::kReqName, contract::kReqNewPathName, contract::kReqInitFilePath}) {
        const char *name = contract::kRequestProperties[i].name;
        if (strcasecmp(property.c_str(), name) != 0) continue;
        if (std::optional<Fault> fault = pathFault(i, value)) return RequestFault{*fault, name, value};
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<RequestFault> checkRequest(Operation operation, const std::vector<PropertyValue> &properties) {
    // A modify walks the whole table, a create only the first kCreatePropertyCount rows. The order
    // of the table therefore matters: a row placed after that count is never checked for a create.
    const std::size_t count =
        operation == Operation::setInstance ? contract::kRequestPropertyCount : contract::kCreatePropertyCount;
    for (std::size_t i = 0; i < count; ++i) {
        const RequestProperty &row = contract::kRequestProperties[i];
        const PropertyValue *p = sent(properties, row.name);
        if (!p) {
            // A property without a value is a fault only where the row has its missing field set.
            // Elsewhere it is skipped, since there is no text for valueFault to read.
            if (row.missing) return RequestFault{Fault::missing, row.name, ""};
            continue;
        }
        // The row number doubles as the RequestIndex, so the enumerators must stay in step with
        // the rows of kRequestProperties, or a value would be judged by another property's rule.
        if (std::optional<Fault> fault = valueFault(contract::RequestIndex(i), row, *p->value))
            return RequestFault{*fault, row.name, *p->value};
    }
    return std::nullopt;
}

std::optional<std::string> namesDiffer(const CCIMObjectPath *path, const CCIMInstance *instance) {
    const char *name = contract::propNames[contract::kName], *key = nullptr, *property = nullptr;
    // Both loops pass over a Name that has no value and stop at the first that has one. A null
    // path or instance leaves its pointer null, which counts as nothing to compare.
    for (const CCIMPropertyList *n = path ? path->mKeyProperties : nullptr; n && !key; n = n->mNext)
        if (n->mDataObject && n->mDataObject->mName && strcasecmp(n->mDataObject->mName, name) == 0)
            key = n->mDataObject->mValue;
    for (std::size_t i = 0; instance && !property && i < cim_propertyCount(instance); ++i)
        if (const CCIMProperty *p = cim_propertyAt(instance, i); p && p->mName && strcasecmp(p->mName, name) == 0)
            property = p->mValue;
    // Only white space at the ends is forgiven: "/home/a " and "/home/a" agree, but "/home/a/" and
    // "/home/a" are reported as different, because the texts are compared and the paths are not
    // resolved.
    if (!key || !property || contract::trimmedText(key) == contract::trimmedText(property)) return std::nullopt;
    return std::string("the instance's Name '") + property + "' and its path's Name key '" + key +
           "' name different directories";
}

} // namespace cimom
