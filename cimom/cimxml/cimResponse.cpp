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

const PropertyText *findText(const std::vector<PropertyText> &values, const PropertyDef &def) {
    for (const auto &v : values)
        if (http::sameText(v.name, def.name)) return &v;
    return nullptr;
}

bool listed(const std::vector<std::string> *only, const PropertyDef &def) {
    if (!only) return true;
    for (const auto &name : *only)
        if (http::sameText(name, def.name)) return true;
    return false;
}

// A Description qualifier, translatable as the standard qualifier is
// declared; its other flavours are the defaults.
void appendDescription(pugi::xml_node parent, const std::string &text) {
    if (text.empty()) return;
    pugi::xml_node q = parent.append_child("QUALIFIER");
    q.append_attribute("NAME") = "Description";
    q.append_attribute("TYPE") = "string";
    q.append_attribute("TRANSLATABLE") = "true";
    q.append_child("VALUE").text() = text.c_str();
}

} // namespace

Response::Response(const std::string &messageId, const std::string &method, bool intrinsic)
    : intrinsic_(intrinsic) {
    pugi::xml_node decl = doc_.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "utf-8";
    pugi::xml_node cim = doc_.append_child("CIM");
    cim.append_attribute("CIMVERSION") = "2.0";
    cim.append_attribute("DTDVERSION") = "2.0";
    pugi::xml_node message = cim.append_child("MESSAGE");
    message.append_attribute("ID") = xmlText(messageId).c_str();
    message.append_attribute("PROTOCOLVERSION") = "1.0";
    methodResponse_ = message.append_child("SIMPLERSP").append_child(intrinsic ? "IMETHODRESPONSE"
                                                                               : "METHODRESPONSE");
    methodResponse_.append_attribute("NAME") = xmlText(method).c_str();
}

pugi::xml_node Response::returnValue() {
    if (!returnValue_) returnValue_ = methodResponse_.append_child(intrinsic_ ? "IRETURNVALUE" : "RETURNVALUE");
    return returnValue_;
}

void Response::error(int code, const std::string &description) {
    methodResponse_.remove_children();
    returnValue_ = pugi::xml_node();
    pugi::xml_node err = methodResponse_.append_child("ERROR");
    err.append_attribute("CODE") = code;
    err.append_attribute("DESCRIPTION") = xmlText(description).c_str();
    errorCode_ = code;
    errorDescription_ = description;
}

namespace {

// Collects a saved document straight into a string.
struct TextWriter final : pugi::xml_writer {
    std::string text;
    void write(const void *data, size_t size) override { text.append(static_cast<const char *>(data), size); }
};

} // namespace

std::string Response::text() const {
    TextWriter out;
    doc_.save(out, "", pugi::format_raw | pugi::format_no_empty_element_tags, pugi::encoding_utf8);
    return std::move(out.text);
}

void appendValue(pugi::xml_node parent, CimType type, const std::string &text) {
    pugi::xml_node value = parent.append_child("VALUE");
    if (type == CimType::Boolean) {
        value.text() = text == "0" ? "FALSE" : "TRUE";
    } else {
        value.text() = xmlText(text).c_str();
    }
}

void appendInstance(pugi::xml_node parent, const ClassDef &def, const std::vector<PropertyText> &values,
                    const std::vector<std::string> *only) {
    pugi::xml_node inst = parent.append_child("INSTANCE");
    inst.append_attribute("CLASSNAME") = def.name.c_str();
    for (const auto &p : def.properties) {
        if (!listed(only, p)) continue;
        pugi::xml_node prop = inst.append_child("PROPERTY");
        prop.append_attribute("NAME") = p.name.c_str();
        prop.append_attribute("TYPE") = cimTypeName(p.type);
        const PropertyText *v = findText(values, p);
        if (v && v->value) appendValue(prop, p.type, *v->value);
    }
}

void appendInstanceName(pugi::xml_node parent, const ClassDef &def,
                        const std::vector<PropertyText> &values) {
    pugi::xml_node name = parent.append_child("INSTANCENAME");
    name.append_attribute("CLASSNAME") = def.name.c_str();
    for (const auto &p : def.properties) {
        if (!p.key) continue;
        pugi::xml_node binding = name.append_child("KEYBINDING");
        binding.append_attribute("NAME") = p.name.c_str();
        pugi::xml_node keyValue = binding.append_child("KEYVALUE");
        keyValue.append_attribute("VALUETYPE") = p.type == CimType::Boolean ? "boolean" : "string";
        const PropertyText *v = findText(values, p);
        std::string text = v && v->value ? *v->value : "";
        keyValue.text() = p.type == CimType::Boolean ? (text == "0" ? "FALSE" : "TRUE") : xmlText(text).c_str();
    }
}

void appendClass(pugi::xml_node parent, const ClassDef &def, const ClassParts &parts) {
    pugi::xml_node cls = parent.append_child("CLASS");
    cls.append_attribute("NAME") = def.name.c_str();
    if (parts.qualifiers) appendDescription(cls, def.description);
    for (const auto &p : def.properties) {
        if (!listed(parts.only, p)) continue;
        pugi::xml_node prop = cls.append_child("PROPERTY");
        prop.append_attribute("NAME") = p.name.c_str();
        prop.append_attribute("TYPE") = cimTypeName(p.type);
        if (parts.classOrigin) prop.append_attribute("CLASSORIGIN") = def.name.c_str();
        if (!parts.qualifiers) continue;
        if (p.key) {
            pugi::xml_node key = prop.append_child("QUALIFIER");
            key.append_attribute("NAME") = "Key";
            key.append_attribute("TYPE") = "boolean";
            key.append_attribute("OVERRIDABLE") = "false";
            key.append_child("VALUE").text() = "TRUE";
        }
        appendDescription(prop, p.description);
    }
}

void appendClassName(pugi::xml_node parent, const ClassDef &def) {
    parent.append_child("CLASSNAME").append_attribute("NAME") = def.name.c_str();
}

} // namespace cimxml
