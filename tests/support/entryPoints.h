// entryPoints.h: the provider's fourteen request entry points as one table,
// so that a test names an entry point and the records it hands over instead
// of spelling out each call.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "cimapi.h"
#include "testSupport.h"

namespace wbemtest {

// The records of one call; each entry point takes those its signature has
// and ignores the others. The filter and poll entry points take the path as
// their object path and null for everything else; the method and query
// entry points take null for their other arguments.
struct CallRecords {
    CCIMObjectPath *path = nullptr;
    CCIMInstance *instance = nullptr;
    const char *propertyName = nullptr; // what cp_getProperty asks for
    CCIMProperty *property = nullptr;   // what cp_setProperty sets
};

struct EntryCall {
    const char *name; // the entry point's symbol
    // True when the entry point answered with a record or nonzero; what it
    // hands back stays with the caller's test, which expects none.
    bool (*answered)(Provider &, const CallRecords &);
};

inline constexpr EntryCall kEntryCalls[] = {
    {"cp_enumInstances", [](Provider &p, const CallRecords &r) { return p.cp_enumInstances(r.path) != nullptr; }},
    {"cp_enumInstanceNames", [](Provider &p, const CallRecords &r) { return p.cp_enumInstanceNames(r.path) != nullptr; }},
    {"cp_getInstance", [](Provider &p, const CallRecords &r) { return p.cp_getInstance(r.path) != nullptr; }},
    {"cp_getProperty",
     [](Provider &p, const CallRecords &r) { return p.cp_getProperty(r.path, r.propertyName) != nullptr; }},
    {"cp_createInstance",
     [](Provider &p, const CallRecords &r) { return p.cp_createInstance(r.path, r.instance) != nullptr; }},
    {"cp_setInstance", [](Provider &p, const CallRecords &r) { return p.cp_setInstance(r.path, r.instance) != 0; }},
    {"cp_setProperty", [](Provider &p, const CallRecords &r) { return p.cp_setProperty(r.path, r.property) != 0; }},
    {"cp_deleteInstance", [](Provider &p, const CallRecords &r) { return p.cp_deleteInstance(r.path) != 0; }},
    {"cp_invokeMethod",
     [](Provider &p, const CallRecords &r) { return p.cp_invokeMethod(r.path, nullptr, nullptr, nullptr) != nullptr; }},
    {"cp_execQuery",
     [](Provider &p, const CallRecords &r) {
         return p.cp_execQuery(r.path, nullptr, nullptr, nullptr, nullptr) != nullptr;
     }},
    {"cp_authorizeFilter",
     [](Provider &p, const CallRecords &r) { return p.cp_authorizeFilter(nullptr, nullptr, r.path, nullptr) != 0; }},
    {"cp_activateFilter",
     [](Provider &p, const CallRecords &r) { return p.cp_activateFilter(nullptr, nullptr, r.path, nullptr) != 0; }},
    {"cp_deactivateFilter",
     [](Provider &p, const CallRecords &r) { return p.cp_deactivateFilter(nullptr, nullptr, r.path, nullptr) != 0; }},
    {"cp_mustPoll", [](Provider &p, const CallRecords &r) { return p.cp_mustPoll(nullptr, nullptr, r.path) != 0; }},
};

// The row of the entry point with that symbol; a name the table lacks is a
// fault of the calling test.
inline const EntryCall &entryCall(std::string_view name) {
    for (const EntryCall &c : kEntryCalls)
        if (name == c.name) return c;
    throw std::invalid_argument("no entry point " + std::string(name));
}

// Calls the entry point with that symbol.
inline bool callEntry(Provider &p, std::string_view name, const CallRecords &records) {
    return entryCall(name).answered(p, records);
}

} // namespace wbemtest
