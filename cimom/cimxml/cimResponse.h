// cimResponse.h: CIM-XML answers, written as text in one pass, every text
// of a client or the provider escaped on the way. Answers always carry an
// XML declaration and open and close tags: common clients reject
// empty-element tags.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Writes elements into a string: attributes while an element's start tag
// is open, then its content; every element is closed with an end tag.
// Names are the program's own and must outlive the writer; values are
// escaped as the place they go needs.
class XmlOut {
public:
    XmlOut() = default;
    explicit XmlOut(std::size_t room) { out_.reserve(room); }
    XmlOut &open(std::string_view name);
    XmlOut &attribute(std::string_view name, std::string_view value);
    XmlOut &text(std::string_view value);
    XmlOut &close();
    // Markup written elsewhere, taken as it is into the open element.
    XmlOut &raw(std::string_view xml);
    // open, text and close: an element that holds a text.
    XmlOut &element(std::string_view name, std::string_view value) { return open(name).text(value).close(); }
    // The text written: complete once every element is closed.
    const std::string &written() const { return out_; }
    std::string take() { return std::move(out_); }
    void clear() {
        out_.clear();
        openTags_.clear();
    }

private:
    void endStartTag();
    std::string out_;
    std::vector<std::string_view> openTags_;
    bool inStartTag_ = false;
};

class Response {
public:
    Response(const std::string &messageId, const std::string &method, bool intrinsic);

    // The content of the IRETURNVALUE (or RETURNVALUE) element, which the
    // answer carries from the first call on.
    XmlOut &returnValue();
    void error(int code, const std::string &description);
    std::string text() const;
    // The code and description of the ERROR answered, 0 and "" when none.
    int errorCode() const { return errorCode_; }
    const std::string &errorDescription() const { return errorDescription_; }

private:
    std::string messageId_, method_;
    bool intrinsic_;
    bool returns_ = false; // an IRETURNVALUE element is part of the answer
    XmlOut returnValue_;
    bool failed_ = false; // an ERROR element is
    int errorCode_ = 0;
    std::string errorDescription_;
};

// An INSTANCE with every property of the class (or those of `only`), in
// the class's order; a property missing from values travels without a VALUE.
void appendInstance(XmlOut &out, const ClassDef &def, const std::vector<PropertyText> &values,
                    const std::vector<std::string> *only = nullptr);
void appendInstanceName(XmlOut &out, const ClassDef &def,
                        const std::vector<PropertyText> &values);
// What a CLASS element carries beyond names and types. The class has no
// superclass, so every element is local and LocalOnly changes nothing.
struct ClassParts {
    bool qualifiers = true;                         // Key and Description
    bool classOrigin = false;                       // CLASSORIGIN on each property
    const std::vector<std::string> *only = nullptr; // null: every property
};
void appendClass(XmlOut &out, const ClassDef &def, const ClassParts &parts);
void appendClassName(XmlOut &out, const ClassDef &def);
void appendValue(XmlOut &out, CimType type, const std::string &text);

} // namespace cimxml
