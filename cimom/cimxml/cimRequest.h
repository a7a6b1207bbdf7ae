// cimRequest.h: one CIM-XML simple request, read from an HTTP body into
// plain values. Every text in it is the client's and is treated as data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cimxml {

struct NamedValue {
    std::string name;
    std::string type;                 // the TYPE or VALUETYPE attribute, may be empty
    std::optional<std::string> value; // nullopt: no VALUE element
};

struct ObjectName {
    std::string className;
    std::vector<NamedValue> keys;
};

struct ObjectValue {
    std::string className;
    std::vector<NamedValue> properties;
};

struct CimCall {
    std::string messageId;
    bool intrinsic = true;   // IMETHODCALL; false for METHODCALL
    std::string method;      // the call's NAME
    std::string nameSpace;   // the NAMESPACE names joined with '/'
    std::string className;   // ClassName parameter, or the class of the target path
    std::optional<ObjectName> instanceName;
    std::optional<ObjectValue> instance;
    std::optional<std::string> propertyName;
    std::optional<std::string> newValue;
    std::optional<std::string> query;
    std::optional<std::string> queryLanguage;
    std::optional<std::vector<std::string>> propertyList; // nullopt: every property
    // The boolean parameters of the class operations, as the client wrote
    // them; nullopt when absent or NULL.
    std::optional<std::string> localOnly, deepInheritance, includeQualifiers, includeClassOrigin;
    std::vector<std::string> parameterNames; // every IPARAMVALUE's NAME, in order
    // A right the front end found the principal to hold before the body
    // was parsed, so that the policy is not read for it again; or null.
    // Held everywhere, it reaches every path the request names as well.
    const char *heldRight = nullptr;
    bool heldEverywhere = false;
};

// The boolean parameters by name, and where a CimCall keeps each.
struct FlagParameter {
    const char *name;
    std::optional<std::string> CimCall::*field;
};
inline constexpr FlagParameter kFlagParameters[] = {
    {"LocalOnly", &CimCall::localOnly},
    {"DeepInheritance", &CimCall::deepInheritance},
    {"IncludeQualifiers", &CimCall::includeQualifiers},
    {"IncludeClassOrigin", &CimCall::includeClassOrigin},
};

// What made a body unusable; each becomes an HTTP error with a CIMError header.
enum class RequestFault {
    None,
    NotWellFormed,      // not one XML document in UTF-8
    NotValid,           // XML, but not a CIM simple request
    MultipleRequests,   // MULTIREQ
    UnsupportedCimVersion,
    UnsupportedDtdVersion,
    UnsupportedProtocolVersion, // the MESSAGE's PROTOCOLVERSION
};

RequestFault parseCimCall(std::string_view body, CimCall *call);

// The body with the bare '&' and '<' of VALUE and KEYVALUE texts escaped
// where they cannot start markup: a common client sends them unescaped,
// which would make the body not XML. Whatever can start markup (a
// reference, a comment, a processing instruction, a CDATA section, a tag)
// is left for the XML parser to read as XML reads it.
std::string escapeBareValueText(std::string_view body);

} // namespace cimxml
