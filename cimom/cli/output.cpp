// output.cpp: the readable table and the JSON form of an Outcome.
#include "output.h"

#include <cstdio>
#include <iomanip>

namespace cimom {

namespace {

// Renders one Outcome in two forms, a text table and a JSON object, keeping no state between
// calls. Both take the answer's wording from the same helper and hide debug entries unless asked.
// The text path sends names, values and messages through the control-character escaping, while the
// JSON path stores them raw and leaves escaping to the library's serializer.
std::string subject(const Outcome &o) {
    std::string s = o.className;
    if (o.name) s += " Name=\"" + printable(*o.name) + "\"";
    return s;
}

std::string answerText(const Outcome &o) {
    if (answersRecord(o.operation)) return o.returned ? "a record" : "null";
    return o.returned ? "true" : "false";
}

// Messages keep their own line ends in the provider; one line each here.
std::string oneLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // Only trailing line ends are dropped: "a\nb\r\n" becomes "a\nb", and the inner one is left
    // for printable to escape.
    return s;
}


void printEntries(std::ostream &os, const std::vector<CapturedEntry> &entries, bool showDebug) {
    bool any = false;
    for (const CapturedEntry &e : entries) {
        switch (e.kind) {
        case CIM_CAPTURE_LOG: os << "  log entry: " << printable(oneLine(e.message)) << "\n"; break;
        case CIM_CAPTURE_ERROR:
            os << "  error line: " << e.function << ": " << printable(oneLine(e.message)) << "\n";
            break;
        case CIM_CAPTURE_DEBUG:
            // This continue belongs to the loop, so a hidden debug line leaves any false and a
            // list of nothing else still prints "none".
            if (!showDebug) continue;
            os << "  debug line: " << e.function << ": " << printable(oneLine(e.message)) << "\n";
            break;
        case CIM_CAPTURE_OBJECTS: continue; // never among the entries: an outcome keeps them apart
        }
        any = true;
    }
    if (!any) os << "  log entries: none\n";
}

const char *kindName(CIMCaptureKind kind) {
    switch (kind) {
    case CIM_CAPTURE_DEBUG: return "debug";
    case CIM_CAPTURE_ERROR: return "error";
    case CIM_CAPTURE_LOG: return "log";
    case CIM_CAPTURE_OBJECTS: return "objects";
    }
    return "unknown";
}


nlohmann::ordered_json propertyJson(const PropertyValue &p) {
    // The value starts as null and is replaced only when there is one, so a script can tell no
    // value (null) from empty text ("").
    nlohmann::ordered_json j{{"name", p.name}, {"type", typeName(p.type)}, {"value", nullptr}};
    if (p.value) j["value"] = *p.value;
    return j;
}

} // namespace

void printInstance(std::ostream &os, const InstanceView &inst, bool hideEmpty) {
    os << "  instance of " << inst.className << ":\n";
    // std::left stays set on the stream, and the rows below rely on it; setw lasts for one field
    // and is repeated. Values start after 4 + 26 + 9 = 39 characters, and a longer name shifts its
    // row instead of being cut.
    os << "    " << std::left << std::setw(26) << "property" << std::setw(9) << "type" << "value\n";
    for (const PropertyValue &p : inst.properties) {
        if (hideEmpty && (!p.value || p.value->empty())) continue;
        os << "    " << std::setw(26) << p.name << std::setw(9) << typeName(p.type) << displayValue(p.value) << "\n";
    }
}

nlohmann::ordered_json entryJson(const CapturedEntry &e) {
    nlohmann::ordered_json j{{"kind", kindName(e.kind)}, {"message", e.message}};
    if (e.kind == CIM_CAPTURE_LOG) {
        j["domain"] = e.domain;
        j["source"] = e.source;
        j["summary"] = e.summary;
        j["category"] = e.category;
        j["severity"] = e.severity;
    } else {
        j["function"] = e.function;
    }
    return j;
}

std::string displayValue(const std::optional<std::string> &value) {
    if (!value) return "(no value)";
    if (value->empty()) return "\"\"";
    return printable(*value);
}

std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Where char is signed, a byte such as 0xc3 would be negative and fail the 0x20
        // comparison. As unsigned it passes, so UTF-8 text comes through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
            continue;
        }
        // Five bytes hold the backslash, the x, two hex digits and the terminating null: byte 0x1b
        // becomes \x1b.
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        out += escape;
    }
    return out;
}

void printOutcome(std::ostream &os, const Outcome &o, bool showDebug) {
    os << operationTitle(o.operation) << " " << subject(o) << ": " << (o.succeeded ? "succeeded" : "failed") << " ("
       << o.verdict << ")\n";
    os << "  " << entryPointName(o.operation) << " returned " << answerText(o) << "\n";
    if (showDebug && !o.sent.empty()) {
        os << "  sent:\n";
        for (const PropertyValue &p : o.sent) {
            os << "    " << std::left << std::setw(26) << p.name << std::setw(9) << typeName(p.type)
               << displayValue(p.value) << "\n";
        }
    }
    if (o.instance) printInstance(os, *o.instance);
    if (o.property) {
        os << "  property " << o.property->name << " (" << typeName(o.property->type)
           << "): " << displayValue(o.property->value) << "\n";
    }
    if (o.exception) {
        os << "  exception: code " << o.exception->code << ", \"" << printable(o.exception->text) << "\", from "
           << o.exception->function << "\n";
    } else {
        os << "  exception: none\n";
    }
    printEntries(os, o.entries, showDebug);
}

nlohmann::ordered_json outcomeJson(const Outcome &o, bool showDebug) {
    // Keys keep their insertion order. Name and exception are present as null until filled in
    // place, whereas sent, instance and property are added after entries and only when they exist.
    nlohmann::ordered_json j{
        {"operation", operationTitle(o.operation)},
        {"entryPoint", entryPointName(o.operation)},
        {"class", o.className},
        {"name", nullptr},
        {"succeeded", o.succeeded},
        {"verdict", o.verdict},
        {"returned", answerText(o)},
        {"exception", nullptr},
        {"entries", nlohmann::ordered_json::array()},
    };
    if (o.name) j["name"] = *o.name;
    if (showDebug && !o.sent.empty()) {
        nlohmann::ordered_json sent = nlohmann::ordered_json::array();
        for (const PropertyValue &p : o.sent) sent.push_back(propertyJson(p));
        j["sent"] = sent;
    }
    if (o.instance) {
        // Made an array explicitly, because a default JSON value is null: an instance without
        // properties then gives [] and not null.
        nlohmann::ordered_json props = nlohmann::ordered_json::array();
        for (const PropertyValue &p : o.instance->properties) props.push_back(propertyJson(p));
        j["instance"] = {{"class", o.instance->className}, {"properties", props}};
    }
    if (o.property) j["property"] = propertyJson(*o.property);
    if (o.exception) {
        j["exception"] = {{"code", o.exception->code}, {"text", o.exception->text}, {"function", o.exception->function}};
    }
    for (const CapturedEntry &e : o.entries) {
        // An error or log entry passes whatever showDebug says; a debug entry needs it.
        if (e.kind != CIM_CAPTURE_DEBUG || showDebug) j["entries"].push_back(entryJson(e));
    }
    return j;
}

} // namespace cimom
