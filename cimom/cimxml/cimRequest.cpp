// cimRequest.cpp: reads a CIM-XML simple request with pugixml (which never
// loads external entities) into a CimCall. pugixml is lenient, so the
// document's shape is checked here: one root, UTF-8 throughout, the
// elements of a simple request where they belong. Only the elements the
// served operations need are read; anything malformed is a RequestFault.
#include "cimRequest.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>

#include "http.h"
#include "xmlText.h"

namespace cimxml {
namespace {

// The start of an XML name: what may follow '<' or '&' in markup.
bool isNameStart(char c) {
    auto u = static_cast<unsigned char>(c);
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == ':' || u >= 0x80;
}

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Whether text starts with a reference XML reads as one: "&name;",
// "&#digits;" or "&#xhex;". Looks at the reference's own bytes only.
bool startsReference(std::string_view text) {
    size_t i = 1;
    bool numeric = text.size() > 1 && text[1] == '#';
    bool hex = numeric && text.size() > 2 && text[2] == 'x';
    i += size_t(numeric) + size_t(hex);
    size_t first = i;
    auto fits = [&](char c) {
        if (!numeric) return i == first ? isNameStart(c) : isNameChar(c);
        return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
    };
    while (i < text.size() && fits(text[i])) ++i;
    return i > first && i < text.size() && text[i] == ';';
}

// Where the markup starting at text[0] ('<') ends, just past it, for the
// kinds a value may hold as XML reads them (comments, processing
// instructions, CDATA sections, elements); npos when it never ends.
size_t markupEnd(std::string_view text) {
    struct Kind {
        std::string_view open, close;
    };
    static constexpr Kind kKinds[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
    for (const auto &k : kKinds)
        if (text.starts_with(k.open)) {
            size_t end = text.find(k.close, k.open.size());
            return end == std::string_view::npos ? end : end + k.close.size();
        }
    // A tag: its end is the first '>' outside a quoted attribute value.
    char quote = 0;
    for (size_t i = 1; i < text.size(); ++i) {
        if (quote) {
            quote = text[i] == quote ? 0 : quote;
        } else if (text[i] == '"' || text[i] == '\'') {
            quote = text[i];
        } else if (text[i] == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Whether the '<' at text[0] starts markup as XML reads it.
bool startsMarkup(std::string_view text) {
    return text.size() > 1 && (isNameStart(text[1]) || text[1] == '/' || text[1] == '!' || text[1] == '?');
}

// Whether a repair could change anything: some '&', or some '<' that
// starts no markup. Most bodies have neither.
bool mayNeedRepair(std::string_view body) {
    for (size_t i = 0; i < body.size(); ++i)
        if (body[i] == '&' || (body[i] == '<' && !startsMarkup(body.substr(i)))) return true;
    return false;
}

// Whether the tag at text[0] opens a VALUE or KEYVALUE element with content.
bool opensValue(std::string_view tag) {
    if (tag.ends_with("/>")) return false;
    for (std::string_view name : {"<VALUE", "<KEYVALUE"})
        if (tag.size() > name.size() && tag.starts_with(name) && (tag[name.size()] == '>' || tag[name.size()] == ' '))
            return true;
    return false;
}

std::string textOf(const pugi::xml_node &node) {
    std::string text;
    for (auto child : node.children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
    return text;
}

bool hasName(const pugi::xml_node &node) { return *node.attribute("NAME").value() != '\0'; }

std::optional<std::string> valueOf(const pugi::xml_node &parent) {
    pugi::xml_node value = parent.child("VALUE");
    if (!value) return std::nullopt;
    return textOf(value);
}

bool readNameSpace(const pugi::xml_node &localPath, std::string *out) {
    if (!localPath) return false;
    std::string joined;
    for (auto ns : localPath.children("NAMESPACE")) {
        if (!hasName(ns)) return false;
        if (!joined.empty()) joined += '/';
        joined += ns.attribute("NAME").value();
    }
    *out = joined;
    return !joined.empty();
}

bool readInstanceName(const pugi::xml_node &node, std::optional<ObjectName> *out) {
    if (!node || !*node.attribute("CLASSNAME").value()) return false;
    ObjectName name{node.attribute("CLASSNAME").value(), {}};
    for (auto binding : node.children("KEYBINDING")) {
        if (!hasName(binding)) return false;
        pugi::xml_node keyValue = binding.child("KEYVALUE");
        NamedValue key{binding.attribute("NAME").value(), keyValue.attribute("VALUETYPE").value(),
                       std::nullopt};
        if (keyValue) key.value = textOf(keyValue);
        name.keys.push_back(std::move(key));
    }
    *out = std::move(name);
    return true;
}

bool readInstance(const pugi::xml_node &node, std::optional<ObjectValue> *out) {
    if (!node || !*node.attribute("CLASSNAME").value()) return false;
    ObjectValue inst{node.attribute("CLASSNAME").value(), {}};
    for (auto prop : node.children()) {
        if (prop.type() != pugi::node_element || std::strncmp(prop.name(), "PROPERTY", 8) != 0) continue;
        if (!hasName(prop)) return false;
        // Arrays and references keep their element name as type, so the
        // class check refuses them as a type mismatch.
        bool plain = std::strcmp(prop.name(), "PROPERTY") == 0;
        inst.properties.push_back({prop.attribute("NAME").value(),
                                   plain ? prop.attribute("TYPE").value() : prop.name(),
                                   plain ? valueOf(prop) : std::nullopt});
    }
    *out = std::move(inst);
    return true;
}

bool readParameter(const pugi::xml_node &param, CimCall *call) {
    std::string_view name = param.attribute("NAME").value();
    if (name == "InstanceName") return readInstanceName(param.child("INSTANCENAME"), &call->instanceName);
    if (name == "NewInstance") return readInstance(param.child("INSTANCE"), &call->instance);
    if (name == "ModifiedInstance") {
        pugi::xml_node named = param.child("VALUE.NAMEDINSTANCE");
        return readInstanceName(named.child("INSTANCENAME"), &call->instanceName) &&
               readInstance(named.child("INSTANCE"), &call->instance);
    }
    if (name == "ClassName") {
        if (!param.first_child()) return true; // NULL: no class named
        call->className = param.child("CLASSNAME").attribute("NAME").value();
        return !call->className.empty();
    }
    if (name == "PropertyName") {
        call->propertyName = valueOf(param);
        return call->propertyName.has_value();
    }
    if (name == "PropertyList" && param.child("VALUE.ARRAY")) {
        call->propertyList.emplace();
        for (auto v : param.child("VALUE.ARRAY").children("VALUE")) call->propertyList->push_back(textOf(v));
    }
    for (const auto &flag : kFlagParameters)
        if (name == flag.name) call->*flag.field = valueOf(param);
    if (name == "NewValue") call->newValue = valueOf(param);
    if (name == "Query") call->query = valueOf(param);
    if (name == "QueryLanguage") call->queryLanguage = valueOf(param);
    return true;
}

bool readIntrinsic(const pugi::xml_node &method, CimCall *call) {
    if (!readNameSpace(method.child("LOCALNAMESPACEPATH"), &call->nameSpace)) return false;
    for (auto param : method.children("IPARAMVALUE")) {
        if (!hasName(param) || !readParameter(param, call)) return false;
        call->parameterNames.push_back(param.attribute("NAME").value());
    }
    if (call->instanceName && call->className.empty()) call->className = call->instanceName->className;
    if (call->instance && call->className.empty()) call->className = call->instance->className;
    return true;
}

bool readExtrinsic(const pugi::xml_node &method, CimCall *call) {
    pugi::xml_node instancePath = method.child("LOCALINSTANCEPATH");
    if (instancePath) {
        if (!readNameSpace(instancePath.child("LOCALNAMESPACEPATH"), &call->nameSpace) ||
            !readInstanceName(instancePath.child("INSTANCENAME"), &call->instanceName))
            return false;
        call->className = call->instanceName->className;
        return true;
    }
    pugi::xml_node classPath = method.child("LOCALCLASSPATH");
    call->className = classPath.child("CLASSNAME").attribute("NAME").value();
    return readNameSpace(classPath.child("LOCALNAMESPACEPATH"), &call->nameSpace) &&
           !call->className.empty();
}

bool isVersion(const pugi::xml_attribute &attr, std::string_view major) {
    std::string_view v = attr.value();
    return v == major || (v.starts_with(major) && v.substr(major.size(), 1) == ".");
}

// Whether every element child of node is one of `names`, and the first of
// them, when given, comes first and once.
bool childrenAre(const pugi::xml_node &node, std::initializer_list<std::string_view> names,
                 std::string_view first = "") {
    size_t index = 0;
    for (auto child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        std::string_view name = child.name();
        bool known = false;
        for (auto n : names) known = known || name == n;
        if (!known || (!first.empty() && (index == 0) != (name == first))) return false;
        ++index;
    }
    return first.empty() || index > 0;
}

size_t countOf(const pugi::xml_node &node, const char *name) {
    size_t n = 0;
    for (auto child = node.child(name); child; child = child.next_sibling(name)) ++n;
    return n;
}

// Whether every node of the document, in document order, passes `ok`.
// The walk is a loop, not a recursion: a client decides how deep the tree is.
template <class Ok> bool everyNode(const pugi::xml_document &doc, Ok ok) {
    for (pugi::xml_node node = doc.first_child(); node;) {
        if (!ok(node)) return false;
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling()) node = node.parent();
        if (node) node = node.next_sibling();
    }
    return true;
}

// Every text and attribute value, with character references expanded, is
// made of XML characters: "&#1;" is as unwelcome as a raw control byte.
bool textsAreXml(const pugi::xml_document &doc) {
    return everyNode(doc, [](pugi::xml_node node) {
        for (auto attr : node.attributes())
            if (!isXmlText(attr.value())) return false;
        return isXmlText(node.value());
    });
}

// VALUE and KEYVALUE hold text: an element inside one is no value.
bool valuesHoldText(const pugi::xml_document &doc) {
    return everyNode(doc, [](pugi::xml_node node) {
        std::string_view name = node.name();
        if (node.type() == pugi::node_element && (name == "VALUE" || name == "KEYVALUE"))
            for (auto child : node.children())
                if (child.type() == pugi::node_element) return false;
        return true;
    });
}

// One XML document: an optional declaration at the very start (`declared`:
// the body starts with one), saying version 1.0 and UTF-8 if it names an
// encoding, then one root element and nothing but blanks, comments and
// processing instructions around it. Texts hold nothing but the body's own
// characters, already checked, unless a character reference made others.
bool oneDocument(const pugi::xml_document &doc, bool declared, bool characterReferences) {
    size_t roots = 0;
    for (auto node : doc.children()) {
        if (node.type() == pugi::node_element) {
            ++roots;
        } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            return false; // blanks are dropped in parsing; this is text
        } else if (node.type() == pugi::node_declaration) {
            std::string_view encoding = node.attribute("encoding").value();
            if (node != doc.first_child() || !declared ||
                std::string_view(node.attribute("version").value()) != "1.0" ||
                (!encoding.empty() && !http::sameText(encoding, "utf-8")))
                return false;
        }
    }
    return roots == 1 && (!characterReferences || textsAreXml(doc));
}

// The CIM, MESSAGE and SIMPLEREQ levels, down to the method call.
RequestFault readMessage(const pugi::xml_document &doc, CimCall *call, pugi::xml_node *method) {
    pugi::xml_node cim = doc.document_element();
    pugi::xml_node message = cim.child("MESSAGE");
    if (std::string_view(cim.name()) != "CIM" || !childrenAre(cim, {"MESSAGE"}, "MESSAGE") ||
        !*message.attribute("ID").value() || !message.attribute("PROTOCOLVERSION"))
        return RequestFault::NotValid;
    if (!isVersion(cim.attribute("CIMVERSION"), "2")) return RequestFault::UnsupportedCimVersion;
    if (!isVersion(cim.attribute("DTDVERSION"), "2")) return RequestFault::UnsupportedDtdVersion;
    if (!isVersion(message.attribute("PROTOCOLVERSION"), "1")) return RequestFault::UnsupportedProtocolVersion;
    if (message.child("MULTIREQ")) return RequestFault::MultipleRequests;
    pugi::xml_node simple = message.child("SIMPLEREQ");
    if (!childrenAre(message, {"SIMPLEREQ"}, "SIMPLEREQ") ||
        !childrenAre(simple, {"CORRELATOR", "IMETHODCALL", "METHODCALL"}))
        return RequestFault::NotValid;
    call->messageId = message.attribute("ID").value();
    *method = simple.child("IMETHODCALL");
    call->intrinsic = bool(*method);
    if (!*method) *method = simple.child("METHODCALL");
    if (countOf(simple, "IMETHODCALL") + countOf(simple, "METHODCALL") != 1 || !hasName(*method))
        return RequestFault::NotValid;
    bool shaped = call->intrinsic ? childrenAre(*method, {"LOCALNAMESPACEPATH", "IPARAMVALUE"}, "LOCALNAMESPACEPATH")
                                  : childrenAre(*method, {"LOCALINSTANCEPATH", "LOCALCLASSPATH", "PARAMVALUE"});
    return shaped ? RequestFault::None : RequestFault::NotValid;
}

} // namespace

// One pass, each byte looked at a bounded number of times: the cost grows
// with the body, whatever its shape.
std::string escapeBareValueText(std::string_view body) {
    if (!mayNeedRepair(body)) return std::string(body);
    std::string out;
    out.reserve(body.size());
    bool inValue = false;
    for (size_t pos = 0; pos < body.size();) {
        // Bytes up to the next '<' or '&' are taken as they are, in one piece.
        size_t plain = std::min(body.find_first_of("<&", pos), body.size());
        out.append(body.substr(pos, plain - pos));
        pos = plain;
        if (pos == body.size()) break;
        char c = body[pos];
        std::string_view rest = body.substr(pos);
        if (c == '&' && inValue && !startsReference(rest)) {
            out += "&amp;";
            ++pos;
            continue;
        }
        bool markup = c == '<' && startsMarkup(rest);
        if (c == '<' && !markup && inValue) {
            out += "&lt;";
            ++pos;
            continue;
        }
        if (!markup) {
            out += c;
            ++pos;
            continue;
        }
        size_t end = markupEnd(rest);
        if (end == std::string_view::npos) end = rest.size(); // the parser says what is wrong
        std::string_view tag = rest.substr(0, end);
        if (opensValue(tag)) inValue = true;
        if (tag.starts_with("</")) inValue = false;
        out += tag;
        pos += end;
    }
    return out;
}

RequestFault parseCimCall(std::string_view body, CimCall *call) {
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3); // a UTF-8 byte order mark
    if (!isXmlText(body)) return RequestFault::NotWellFormed;
    std::string repaired = escapeBareValueText(body);
    const bool declared = repaired.starts_with("<?xml");
    const bool characterReferences = repaired.find("&#") != std::string::npos;
    pugi::xml_document doc;
    constexpr unsigned kParse = pugi::parse_default | pugi::parse_declaration | pugi::parse_fragment;
    // Parsed where it lies: the repaired copy is the document's, and outlives it.
    if (!doc.load_buffer_inplace(repaired.data(), repaired.size(), kParse, pugi::encoding_utf8) ||
        !oneDocument(doc, declared, characterReferences))
        return RequestFault::NotWellFormed;
    if (!valuesHoldText(doc)) return RequestFault::NotValid;
    pugi::xml_node method;
    if (RequestFault fault = readMessage(doc, call, &method); fault != RequestFault::None) return fault;
    call->method = method.attribute("NAME").value();
    bool ok = call->intrinsic ? readIntrinsic(method, call) : readExtrinsic(method, call);
    return ok ? RequestFault::None : RequestFault::NotValid;
}

} // namespace cimxml
