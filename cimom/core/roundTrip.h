// roundTrip.h: one call of a provider's entry point on records a front end
// built: the thread's last error emptied, the entry point called, the
// exception it recorded taken, and success judged. Every front end goes
// through here, so a stale exception never answers a new request and a
// create is judged the same way wherever it came from.
#pragma once

#include <optional>
#include <string>

#include "cimapi.h"
#include "cimapiPtrs.h"
#include "providerLoader.h"

namespace cimom {

enum class Operation {
    enumInstances,
    enumInstanceNames,
    getInstance,
    getProperty,
    createInstance,
    setInstance,
    setProperty,
    deleteInstance,
    invokeMethod,
    execQuery,
    authorizeFilter,
    activateFilter,
    deactivateFilter,
    mustPoll,
};

// "get instance", "create instance", ...: for people.
const char *operationTitle(Operation op);
// "cp_getInstance", ...: the entry point called.
const char *entryPointName(Operation op);

// Whether the operation answers with a record (null or not) rather than
// with false or true.
bool answersRecord(Operation op);

// The records of one call; the caller keeps them and frees them after.
struct CallRecords {
    CCIMObjectPath *path = nullptr;
    CCIMInstance *instance = nullptr;   // create and modify
    CCIMProperty *property = nullptr;   // set property
    const char *propertyName = nullptr; // get property
    void *argument = nullptr;           // passed through: query text, method name, filter
};

struct ExceptionInfo {
    int code = 0;
    std::string text;
    std::string function;
};

struct CallAnswer {
    bool returned = false;  // the entry point's answer was non-null or non-zero
    bool succeeded = false; // what the answer and the exception say together
    InstancePtr instance;   // get instance
    PropertyPtr property;   // get property
    ObjectPathPtr created;  // create instance, when the provider names it
    std::optional<ExceptionInfo> exception;
};

// Calls the operation's entry point on the calling thread, as the principal
// set on it with cim_setPrincipal.
CallAnswer roundTrip(const ProviderEntryPoints &entry, Operation op, const CallRecords &records);

} // namespace cimom
