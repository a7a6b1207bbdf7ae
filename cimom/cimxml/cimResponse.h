// cimResponse.h: CIM-XML answers, written with pugixml so that every text
// of a client or the provider is escaped. Answers always carry an XML
// declaration and open and close tags: common clients reject empty-element
// tags.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "classDef.h"

namespace cimxml {

// The class definition is core's, shared with the command line.
using cimom::builtInClass;
using cimom::ClassDef;
using cimom::CimType;
using cimom::cimTypeName;
using cimom::PropertyDef;

// CIM status codes this front end answers with.
enum CimStatus : int {
    CIM_ERR_FAILED = 1,
    CIM_ERR_ACCESS_DENIED = 2,
    CIM_ERR_INVALID_NAMESPACE = 3,
    CIM_ERR_INVALID_PARAMETER = 4,
    CIM_ERR_INVALID_CLASS = 5,
    CIM_ERR_NOT_FOUND = 6,
    CIM_ERR_NOT_SUPPORTED = 7,
    CIM_ERR_ALREADY_EXISTS = 11,
    CIM_ERR_NO_SUCH_PROPERTY = 12,
    CIM_ERR_TYPE_MISMATCH = 13,
    CIM_ERR_QUERY_LANGUAGE_NOT_SUPPORTED = 14,
    CIM_ERR_INVALID_QUERY = 15,
    CIM_ERR_METHOD_NOT_AVAILABLE = 16,
    CIM_ERR_METHOD_NOT_FOUND = 17,
};

struct PropertyText {
    std::string name;
    std::optional<std::string> value; // the provider's text; booleans "1"/"0"
};

class Response {
public:
    Response(const std::string &messageId, const std::string &method, bool intrinsic);

    // The IRETURNVALUE (or RETURNVALUE) element, made on first use.
    pugi::xml_node returnValue();
    void error(int code, const std::string &description);
    std::string text() const;
    // The code and description of the ERROR answered, 0 and "" when none.
    int errorCode() const { return errorCode_; }
    const std::string &errorDescription() const { return errorDescription_; }

private:
    pugi::xml_document doc_;
    pugi::xml_node methodResponse_;
    pugi::xml_node returnValue_;
    bool intrinsic_;
    int errorCode_ = 0;
    std::string errorDescription_;
};

// An INSTANCE with every property of the class (or those of `only`), in
// the class's order; a property missing from values travels without a VALUE.
void appendInstance(pugi::xml_node parent, const ClassDef &def, const std::vector<PropertyText> &values,
                    const std::vector<std::string> *only = nullptr);
void appendInstanceName(pugi::xml_node parent, const ClassDef &def,
                        const std::vector<PropertyText> &values);
// What a CLASS element carries beyond names and types. The class has no
// superclass, so every element is local and LocalOnly changes nothing.
struct ClassParts {
    bool qualifiers = true;                         // Key and Description
    bool classOrigin = false;                       // CLASSORIGIN on each property
    const std::vector<std::string> *only = nullptr; // null: every property
};
void appendClass(pugi::xml_node parent, const ClassDef &def, const ClassParts &parts);
void appendClassName(pugi::xml_node parent, const ClassDef &def);
void appendValue(pugi::xml_node parent, CimType type, const std::string &text);

} // namespace cimxml
