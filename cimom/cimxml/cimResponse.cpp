// cimResponse.cpp: builds the answer documents. Booleans leave as TRUE or
// FALSE; the provider's "0" is false and any other text true, as it reads
// them itself. Every text of a client or the provider goes through
// xmlText, so an answer is UTF-8 and XML whatever bytes it was given.
#include "cimResponse.h"

#include <utility>

#include "http.h"
#include "xmlText.h"

namespace cimxml {
namespace {

// The first match wins when a name occurs twice in values. Null means the property is missing,
// while a non-null result may still hold no value, so callers test both. The pointer reaches into
// values and is good only as long as that vector is left alone.
const PropertyText *findText(const std::vector<PropertyText> &values, const PropertyDef &def) {
    for (const auto &v : values)
        if (http::sameText(v.name, def.name)) return &v;
    return nullptr;
}

// A null list selects every property, but an empty one selects none. Names in the list that the
// class doesn't define are ignored, because callers walk the class's properties and not the list.
bool listed(const std::vector<std::string> *only, const PropertyDef &def) {
    if (!only) return true;
    for (const auto &name : *only)
        if (http::sameText(name, def.name)) return true;
    return false;
}

// A Description qualifier, translatable as the standard qualifier is
// declared; its other flavours are the defaults.
void appendDescription(XmlOut &out, const std::string &text) {
    // An empty description yields no QUALIFIER element at all, not one with an empty VALUE.
    if (text.empty()) return;
    out.open("QUALIFIER").attribute("NAME", "Description").attribute("TYPE", "string").attribute("TRANSLATABLE", "true");
    out.element("VALUE", xmlText(text)).close();
}

// A character reference for a control character: "&#" and two digits.
void appendControl(std::string &out, unsigned char c) {
    // Two digits are enough because callers pass only values below 0x20: a tab (9) becomes "&#09;"
    // and 31 becomes "&#31;". A value of 100 or more would not give a digit in the first place.
    const char reference[] = {'&', '#', char('0' + c / 10), char('0' + c % 10), ';'};
    out.append(reference, sizeof reference);
}

} // namespace

// The '>' of a start tag is held back so that attributes can still follow open(). Whatever writes
// content or an end tag calls this first; a second call does nothing.
void XmlOut::endStartTag() {
    if (!inStartTag_) return;
    out_ += '>';
    inStartTag_ = false;
}

// Ending the parent's start tag first makes this element its child. The stack keeps only a view of
// the name for close() to write again, so the characters must stay alive until then.
XmlOut &XmlOut::open(std::string_view name) {
    endStartTag();
    out_ += '<';
    out_ += name;
    openTags_.push_back(name);
    inStartTag_ = true;
    return *this;
}

// In an attribute value '&', '<', '"' and every control character are
// written as references; '>' needs none.
XmlOut &XmlOut::attribute(std::string_view name, std::string_view value) {
    // Valid only between open() and the first content of the element, since the text is appended
    // wherever the output stands and nothing checks that a start tag is open.
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (c == '&') out_ += "&amp;";
        else if (c == '<') out_ += "&lt;";
        else if (c == '"') out_ += "&quot;";
        else if (u < 0x20) appendControl(out_, u);
        else out_ += c;
    }
    out_ += '"';
    return *this;
}

// In text '&', '<' and '>' are written as references, and every control
// character but a tab and the line ends.
XmlOut &XmlOut::text(std::string_view value) {
    endStartTag();
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (c == '&') out_ += "&amp;";
        else if (c == '<') out_ += "&lt;";
        else if (c == '>') out_ += "&gt;";
        else if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') appendControl(out_, u);
        else out_ += c;
    }
    return *this;
}

// No escaping happens here, so the argument must already be balanced markup. The element stack
// doesn't learn of tags inside it.
XmlOut &XmlOut::raw(std::string_view xml) {
    endStartTag();
    out_ += xml;
    return *this;
}

XmlOut &XmlOut::close() {
    // An element without content still has its start tag open here. Ending it first gives
    // <PROPERTY NAME="x"></PROPERTY>, never the empty-element form. Each call needs a matching
    // open(), because the stack is not checked for being empty.
    endStartTag();
    out_ += "</";
    out_ += openTags_.back();
    out_ += '>';
    openTags_.pop_back();
    return *this;
}

Response::Response(const std::string &messageId, const std::string &method, bool intrinsic)
    : messageId_(xmlText(messageId)), method_(xmlText(method)), intrinsic_(intrinsic) {}

XmlOut &Response::returnValue() {
    // Merely asking for the writer marks the element as present, so a call that returns an empty
    // result still answers with an empty IRETURNVALUE.
    returns_ = true;
    return returnValue_;
}

void Response::error(int code, const std::string &description) {
    // Drops whatever result was already written, so a failure halfway through leaves no partial
    // return value beside the ERROR. A later call replaces the code and description.
    returns_ = false;
    returnValue_.clear();
    failed_ = true;
    errorCode_ = code;
    // Kept as given, so errorDescription() returns the unescaped text; text() cleans it when it
    // builds the answer.
    errorDescription_ = description;
}

std::string Response::text() const {
    // The return value was built in its own writer and is spliced in whole below. Its length plus
    // 512 for the envelope is only a reservation; a longer answer still grows the string.
    const std::string &returned = returnValue_.written();
    XmlOut out(returned.size() + 512);
    out.raw("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    out.open("CIM").attribute("CIMVERSION", "2.0").attribute("DTDVERSION", "2.0");
    out.open("MESSAGE").attribute("ID", messageId_).attribute("PROTOCOLVERSION", "1.0");
    out.open("SIMPLERSP").open(intrinsic_ ? "IMETHODRESPONSE" : "METHODRESPONSE").attribute("NAME", method_);
    if (failed_)
        out.open("ERROR")
            .attribute("CODE", std::to_string(errorCode_))
            .attribute("DESCRIPTION", xmlText(errorDescription_))
            .close();
    if (returns_) out.open(intrinsic_ ? "IRETURNVALUE" : "RETURNVALUE").raw(returned).close();
    // Closes, from the inside out, the method response, SIMPLERSP, MESSAGE and CIM. ERROR and the
    // return value have closed themselves by then.
    out.close().close().close().close();
    return out.take();
}

void appendValue(XmlOut &out, CimType type, const std::string &text) {
    // Booleans turn into fixed words and need no cleaning; other text passes xmlText first and is
    // then escaped by element().
    out.element("VALUE", type == CimType::Boolean ? (text == "0" ? "FALSE" : "TRUE") : xmlText(text));
}

void appendInstance(XmlOut &out, const ClassDef &def, const std::vector<PropertyText> &values,
                    const std::vector<std::string> *only) {
    out.open("INSTANCE").attribute("CLASSNAME", def.name);
    for (const auto &p : def.properties) {
        if (!listed(only, p)) continue;
        out.open("PROPERTY").attribute("NAME", p.name).attribute("TYPE", cimTypeName(p.type));
        const PropertyText *v = findText(values, p);
        // A property without a value keeps its empty PROPERTY element, which tells it apart from
        // one whose value is an empty string and which gets an empty VALUE.
        if (v && v->value) appendValue(out, p.type, *v->value);
        out.close();
    }
    out.close();
}

void appendInstanceName(XmlOut &out, const ClassDef &def, const std::vector<PropertyText> &values) {
    out.open("INSTANCENAME").attribute("CLASSNAME", def.name);
    for (const auto &p : def.properties) {
        // Only key properties identify an instance, and they appear in the class's order whatever
        // the order of values.
        if (!p.key) continue;
        const PropertyText *v = findText(values, p);
        std::string text = v && v->value ? *v->value : "";
        out.open("KEYBINDING").attribute("NAME", p.name);
        out.open("KEYVALUE").attribute("VALUETYPE", p.type == CimType::Boolean ? "boolean" : "string");
        out.text(p.type == CimType::Boolean ? (text == "0" ? "FALSE" : "TRUE") : xmlText(text));
        out.close().close();
    }
    out.close();
}

void appendClass(XmlOut &out, const ClassDef &def, const ClassParts &parts) {
    out.open("CLASS").attribute("NAME", def.name);
    if (parts.qualifiers) appendDescription(out, def.description);
    for (const auto &p : def.properties) {
        if (!listed(parts.only, p)) continue;
        out.open("PROPERTY").attribute("NAME", p.name).attribute("TYPE", cimTypeName(p.type));
        // CLASSORIGIN has to be written before the qualifiers, as the first QUALIFIER opened ends
        // the PROPERTY start tag.
        if (parts.classOrigin) out.attribute("CLASSORIGIN", def.name);
        if (parts.qualifiers) {
            if (p.key) {
                out.open("QUALIFIER").attribute("NAME", "Key").attribute("TYPE", "boolean");
                out.attribute("OVERRIDABLE", "false").element("VALUE", "TRUE").close();
            }
            appendDescription(out, p.description);
        }
        out.close();
    }
    out.close();
}

void appendClassName(XmlOut &out, const ClassDef &def) { out.open("CLASSNAME").attribute("NAME", def.name).close(); }

} // namespace cimxml
