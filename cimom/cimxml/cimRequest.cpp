// cimRequest.cpp: reads a CIM-XML simple request with pugixml (which never
// loads external entities) into a CimCall. Only the elements the served
// operations need are read; anything malformed is a RequestFault.
#include "cimRequest.h"

#include <pugixml.hpp>

#include <cctype>
#include <cstring>

namespace cimxml {
namespace {

constexpr std::string_view kKeptEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};

bool isCharacterReference(std::string_view rest) {
    size_t i = 2;
    bool hex = rest.size() > 2 && rest[2] == 'x';
    if (hex) ++i;
    size_t digits = i;
    while (i < rest.size() && (hex ? std::isxdigit(static_cast<unsigned char>(rest[i]))
                                   : std::isdigit(static_cast<unsigned char>(rest[i]))))
        ++i;
    return i > digits && i < rest.size() && rest[i] == ';';
}

bool startsEntity(std::string_view rest) {
    if (rest.substr(0, 2) == "&#") return isCharacterReference(rest);
    for (auto e : kKeptEntities)
        if (rest.substr(0, e.size()) == e) return true;
    return false;
}

void appendEscaped(std::string *out, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<') {
            *out += "&lt;";
        } else if (text[i] == '&' && !startsEntity(text.substr(i))) {
            *out += "&amp;";
        } else {
            *out += text[i];
        }
    }
}

// Where the open tag of a VALUE or KEYVALUE element with text content ends
// (just past its '>'), searching from pos; npos when there is none.
size_t nextValueStart(std::string_view body, size_t pos, std::string_view *closeTag) {
    for (;;) {
        size_t lt = body.find('<', pos);
        if (lt == std::string_view::npos) return lt;
        std::string_view rest = body.substr(lt);
        if (rest.substr(0, 7) == "<VALUE>") {
            *closeTag = "</VALUE>";
            return lt + 7;
        }
        if (rest.substr(0, 9) == "<KEYVALUE" && rest.size() > 9 && (rest[9] == ' ' || rest[9] == '>')) {
            size_t gt = body.find('>', lt);
            if (gt == std::string_view::npos) return gt;
            if (body[gt - 1] != '/') {
                *closeTag = "</KEYVALUE>";
                return gt + 1;
            }
        }
        pos = lt + 1;
    }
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
    struct FlagRow {
        std::string_view name;
        std::optional<std::string> CimCall::*field;
    };
    static constexpr FlagRow kFlags[] = {
        {"LocalOnly", &CimCall::localOnly},
        {"DeepInheritance", &CimCall::deepInheritance},
        {"IncludeQualifiers", &CimCall::includeQualifiers},
        {"IncludeClassOrigin", &CimCall::includeClassOrigin},
    };
    for (const auto &flag : kFlags)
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

bool isVersion2(const pugi::xml_attribute &attr) {
    std::string_view v = attr.value();
    return v == "2" || v.substr(0, 2) == "2.";
}

} // namespace

std::string escapeBareValueText(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    size_t pos = 0;
    for (;;) {
        std::string_view closeTag;
        size_t start = nextValueStart(body, pos, &closeTag);
        size_t end = start == std::string_view::npos ? start : body.find(closeTag, start);
        std::string_view content = end == std::string_view::npos ? "" : body.substr(start, end - start);
        if (end == std::string_view::npos || content.find("<![CDATA[") != std::string_view::npos) {
            if (end == std::string_view::npos) {
                out += body.substr(pos);
                return out;
            }
            out += body.substr(pos, end - pos);
        } else {
            out += body.substr(pos, start - pos);
            appendEscaped(&out, content);
        }
        pos = end;
    }
}

RequestFault parseCimCall(std::string_view body, CimCall *call) {
    std::string repaired = escapeBareValueText(body);
    pugi::xml_document doc;
    if (!doc.load_buffer(repaired.data(), repaired.size(), pugi::parse_default, pugi::encoding_utf8))
        return RequestFault::NotWellFormed;
    pugi::xml_node cim = doc.child("CIM");
    pugi::xml_node message = cim.child("MESSAGE");
    if (!cim || !message || !*message.attribute("ID").value()) return RequestFault::NotValid;
    if (!isVersion2(cim.attribute("CIMVERSION"))) return RequestFault::UnsupportedCimVersion;
    if (!isVersion2(cim.attribute("DTDVERSION"))) return RequestFault::UnsupportedDtdVersion;
    if (message.child("MULTIREQ")) return RequestFault::MultipleRequests;
    call->messageId = message.attribute("ID").value();
    pugi::xml_node simple = message.child("SIMPLEREQ");
    pugi::xml_node method = simple.child("IMETHODCALL");
    call->intrinsic = bool(method);
    if (!method) method = simple.child("METHODCALL");
    if (!method || !hasName(method)) return RequestFault::NotValid;
    call->method = method.attribute("NAME").value();
    bool ok = call->intrinsic ? readIntrinsic(method, call) : readExtrinsic(method, call);
    return ok ? RequestFault::None : RequestFault::NotValid;
}

} // namespace cimxml
