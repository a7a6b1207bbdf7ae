// roundTrip.cpp: the operation table and the one call of an entry point.
#include "roundTrip.h"

#include <iterator>

namespace cimom {

namespace {

struct OperationRow {
    Operation operation;
    const char *title;
    const char *entryPoint;
};

// Rows must stand in the enum's declaration order, because rowOf() indexes by the enumerator's
// value and never compares the operation field. Two swapped rows would still compile and give both
// operations the wrong title and entry point name.
constexpr OperationRow kOperations[] = {
    {Operation::enumInstances, "enumerate instances", "cp_enumInstances"},
    {Operation::enumInstanceNames, "enumerate instance names", "cp_enumInstanceNames"},
    {Operation::getInstance, "get instance", "cp_getInstance"},
    {Operation::getProperty, "get property", "cp_getProperty"},
    {Operation::createInstance, "create instance", "cp_createInstance"},
    {Operation::setInstance, "modify instance", "cp_setInstance"},
    {Operation::setProperty, "set property", "cp_setProperty"},
    {Operation::deleteInstance, "delete instance", "cp_deleteInstance"},
    {Operation::invokeMethod, "invoke method", "cp_invokeMethod"},
    {Operation::execQuery, "execute query", "cp_execQuery"},
    {Operation::authorizeFilter, "authorize filter", "cp_authorizeFilter"},
    {Operation::activateFilter, "activate filter", "cp_activateFilter"},
    {Operation::deactivateFilter, "deactivate filter", "cp_deactivateFilter"},
    {Operation::mustPoll, "must poll", "cp_mustPoll"},
};
// mustPoll is the last enumerator, with value 13, so the table must hold 14 rows. This catches a
// missing or surplus row but not a misplaced one, and it has to name whichever enumerator comes
// last.
static_assert(std::size(kOperations) == static_cast<std::size_t>(Operation::mustPoll) + 1);

// There is no bounds check: op must be a declared enumerator, not an arbitrary integer cast to the
// type.
const OperationRow &rowOf(Operation op) { return kOperations[static_cast<std::size_t>(op)]; }

// Building a std::string from a null pointer is undefined, so a null text becomes an empty one.
std::string text(const char *s) { return s ? s : ""; }

// Both strings are copied while e still owns the record, so the result stays valid after the
// record is released on return.
std::optional<ExceptionInfo> takeException(const ProviderEntryPoints &entry) {
    ExceptionPtr e(entry.cp_getLastError());
    if (!e) return std::nullopt;
    return ExceptionInfo{cim_getExceptionCode(e.get()), text(cim_getExceptionText(e.get())),
                         text(cim_getExceptionFunction(e.get()))};
}

// Reduces each entry point's answer, a pointer or an integer, to out->returned. The records in r
// are only lent.
void call(const ProviderEntryPoints &entry, Operation op, const CallRecords &r, CallAnswer *out) {
    CCIMObjectPath *p = r.path;
    void *arg = r.argument;
    switch (op) {
    case Operation::enumInstances: out->returned = entry.cp_enumInstances(p) != nullptr; break;
    case Operation::enumInstanceNames: out->returned = entry.cp_enumInstanceNames(p) != nullptr; break;
    // The answer keeps the instance it receives, so the caller can read it after the call;
    // returned is then derived from the held pointer.
    case Operation::getInstance:
        out->instance.reset(entry.cp_getInstance(p));
        out->returned = out->instance != nullptr;
        break;
    case Operation::getProperty:
        out->property.reset(entry.cp_getProperty(p, r.propertyName));
        out->returned = out->property != nullptr;
        break;
    case Operation::createInstance:
        out->created.reset(entry.cp_createInstance(p, r.instance));
        out->returned = out->created != nullptr;
        break;
    case Operation::setInstance: out->returned = entry.cp_setInstance(p, r.instance) != 0; break;
    case Operation::setProperty: out->returned = entry.cp_setProperty(p, r.property) != 0; break;
    case Operation::deleteInstance: out->returned = entry.cp_deleteInstance(p) != 0; break;
    case Operation::invokeMethod: out->returned = entry.cp_invokeMethod(p, arg, nullptr, nullptr) != nullptr; break;
    case Operation::execQuery: out->returned = entry.cp_execQuery(p, arg, nullptr, nullptr, nullptr) != nullptr; break;
    // The three filter calls and must poll take the argument before the path, unlike the other
    // operations.
    case Operation::authorizeFilter: out->returned = entry.cp_authorizeFilter(nullptr, arg, p, nullptr) != 0; break;
    case Operation::activateFilter: out->returned = entry.cp_activateFilter(nullptr, arg, p, nullptr) != 0; break;
    case Operation::deactivateFilter: out->returned = entry.cp_deactivateFilter(nullptr, arg, p, nullptr) != 0; break;
    case Operation::mustPoll: out->returned = entry.cp_mustPoll(nullptr, arg, p) != 0; break;
    }
}

} // namespace

const char *operationTitle(Operation op) { return rowOf(op).title; }

const char *entryPointName(Operation op) { return rowOf(op).entryPoint; }

// Must agree with the cases in call() that compare with nullptr. A new operation falls to false
// unless it is listed here.
bool answersRecord(Operation op) {
    switch (op) {
    case Operation::enumInstances:
    case Operation::enumInstanceNames:
    case Operation::getInstance:
    case Operation::getProperty:
    case Operation::createInstance:
    case Operation::invokeMethod:
    case Operation::execQuery: return true;
    default: return false;
    }
}

CallAnswer roundTrip(const ProviderEntryPoints &entry, Operation op, const CallRecords &records) {
    CallAnswer answer;
    // An exception left from an earlier request on this thread would pass
    // for this one's.
    (void)takeException(entry);
    call(entry, op, records, &answer);
    // Taken whatever the answer was, so an operation other than create can succeed and still carry
    // an exception.
    answer.exception = takeException(entry);
    // A create answers null whether it worked or not: only a recorded
    // exception tells a failed one from one that made the directory.
    answer.succeeded = op == Operation::createInstance ? !answer.exception : answer.returned;
    // A create that answered null and recorded nothing leaves with returned false and succeeded
    // true; a get instance that answered null has both false.
    return answer;
}

} // namespace cimom
