// grantScope.cpp: the paths of a request, read as the provider reads them,
// and the interface library's answer for each.
#include "grantScope.h"

#include <strings.h>

#include <climits>

#include "cimapi.h"
#include "homeDirContract.h"

namespace cimom {

namespace {

// The first property of the name, as the provider looks it up.
const std::optional<std::string> *sentValue(const std::vector<PropertyValue> &props, contract::RequestIndex index) {
    // Null means the property was not sent at all, while a pointer to an empty optional means it
    // was sent without a value, so callers test both before reading the text. The pointer refers
    // into props and lives no longer than that vector.
    const PropertyValue *p = findProperty(props, contract::kRequestProperties[index].name);
    return p ? &p->value : nullptr;
}

// A path property trimmed; none when absent or blank.
std::optional<std::string> trimmedPath(const std::vector<PropertyValue> &props, contract::RequestIndex index) {
    const std::optional<std::string> *value = sentValue(props, index);
    if (!value || !*value) return std::nullopt;
    std::string text(contract::trimmedText(**value));
    if (text.empty()) return std::nullopt;
    return text;
}

// Without a value for this property the answer is false, and requestPaths then leaves the template
// path out even if one is named.
bool copiesTemplate(const std::vector<PropertyValue> &props) {
    const std::optional<std::string> *value = sentValue(props, contract::kReqInitFiles);
    return value && *value && contract::copiesTemplate((*value)->c_str());
}

bool changesFiles(Operation op) { return op == Operation::createInstance || op == Operation::setInstance; }

} // namespace

std::vector<ScopedPath> requestPaths(Operation operation, const std::optional<std::string> &nameKey,
                                     const std::vector<PropertyValue> &properties) {
    std::vector<ScopedPath> paths;
    // The key is no fallback for a create or modify: when the Name property is absent or blank, no
    // home is listed even if nameKey holds one. The other operations never look at the properties
    // for it.
    std::optional<std::string> home = changesFiles(operation) ? trimmedPath(properties, contract::kReqName)
                                      : nameKey ? std::optional<std::string>(contract::trimmedText(*nameKey))
                                                : std::nullopt;
    if (home) paths.push_back({"home", *home});
    if (operation == Operation::setInstance) {
        if (std::optional<std::string> to = trimmedPath(properties, contract::kReqNewPathName))
            paths.push_back({"move's target", *to});
    }
    if (changesFiles(operation) && copiesTemplate(properties)) {
        std::optional<std::string> skel = trimmedPath(properties, contract::kReqInitFilePath);
        // The comparison is on exact text after trimming. Another spelling of the default
        // directory, such as one with an extra trailing slash, is therefore still listed and has
        // to be covered by the grant.
        if (skel && *skel != contract::kDefaultSkeleton) paths.push_back({"template", *skel});
    }
    return paths;
}

std::vector<ScopedPath> requestPaths(Operation operation, const CCIMObjectPath *path, const CCIMInstance *instance) {
    std::optional<std::string> nameKey;
    // A Name key without a value is passed over, and the walk ends at the first one that has a
    // value. A null path leaves nameKey empty.
    for (const CCIMPropertyList *n = path ? path->mKeyProperties : nullptr; n && !nameKey; n = n->mNext) {
        const CCIMProperty *key = n->mDataObject;
        if (key && key->mName && key->mValue && strcasecmp(key->mName, contract::propNames[contract::kName]) == 0)
            nameKey = key->mValue;
    }
    std::vector<PropertyValue> props;
    // Properties without a value are kept as empty optionals rather than dropped. The lookup by
    // name takes the first match, so dropping one would let a later duplicate answer in its place.
    for (size_t i = 0; instance && i < cim_propertyCount(instance); ++i) {
        const CCIMProperty *p = cim_propertyAt(instance, i);
        if (p && p->mName)
            props.push_back({p->mName, p->mPropertyType, p->mValue ? std::optional<std::string>(p->mValue) : std::nullopt});
    }
    return requestPaths(operation, nameKey, props);
}

std::optional<std::string> outsideGrant(const std::string &className, const char *right,
                                        const std::vector<ScopedPath> &paths) {
    // The first path refused ends the loop, so with several outside the grant the reason names the
    // earliest in the list: home, then move's target, then template. An empty list passes without
    // the library being asked.
    for (const ScopedPath &p : paths) {
        char why[2 * PATH_MAX + 256];
        if (!cim_checkRightsAt(className.c_str(), right, p.path.c_str(), why, sizeof why))
            return std::string("the ") + p.role + " " + why;
    }
    return std::nullopt;
}

} // namespace cimom
