// libDispatch.cpp: the provider's front: the exported entry points, the class
// and dispatch tables, the calling thread's last error, the report channels,
// and what happens when the library is loaded and unloaded.
#include "libDispatch.h"

#include <locale.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "homeDir.h"

namespace {

// Used in two places: setLastError looks up exception texts under it, and the log calls pass it on
// with each record.
constexpr const char kTextDomain[] = "CIM_libWBEMuser";
// Besides naming the source of log records, this fills the %s of the refusal row in dispatch,
// where a class name would otherwise stand.
constexpr const char kLogSource[] = "libWBEMuser";
// Same text as kLogSource but a different role: FindClassEntry compares rows with it to find the
// end of classNameTable, so the last row must keep using this constant.
constexpr const char kSentinelName[] = "libWBEMuser";
constexpr const char kClassNotFound[] = "Class Not Found";

// Each thread's slot holds at most one exception and owns it. Ownership ends when setLastException
// replaces it, when cp_getLastError hands it out, or when the thread exits and
// cleanupThreadExceptions frees it. The key has no meaning until keysMade is true.
pthread_key_t UserLastErrKey;
// Whether every thread-specific key was made at load: written once by the
// initialiser, before any entry point can be called. A key that was never
// made may be another library's, so without them no slot is touched and no
// request is run.
bool keysMade = false;

// Reported without an exception, which would need the keys.
constexpr FailureRow kKeysNotMade = {.debug = "Unable to create the thread-specific keys\n",
                                     .exception = ExceptionText::none, .function = "Init_User",
                                     .logDetail = "Thread-specific keys could not be created for libWBEMuser"};

// ---- class and dispatch tables ------------------------------------------------

constexpr const char *classNameTable[] = {
    "Vellmar_UserHomeDirectory",
    kSentinelName, // sentinel: always the last row
};
// Counts the sentinel row too, so it is 2 here. A new class goes before the sentinel and needs its
// function in the macro below at the same position; the macro's assertion catches a missing
// function but not two in the wrong order.
constexpr std::size_t kClassCount = std::size(classNameTable);

// Each table holds one function per row of classNameTable, in the same order.
#define WBEM_DISPATCH_TABLE(table, op)                                                      \
    constexpr decltype(&op##_libWBEMuser) table[] = {op##_Vellmar_UserHomeDirectory,         \
                                                     op##_libWBEMuser};                      \
    static_assert(std::size(table) == kClassCount);

// The element type comes from the sentinel's function, so a class function with other parameters
// or another return type does not compile. The row number from FindClassEntry indexes these tables
// directly: row 0 of this one is cp_enumInstances_Vellmar_UserHomeDirectory, row 1 is
// cp_enumInstances_libWBEMuser.
WBEM_DISPATCH_TABLE(cp_enumInstanceTable, cp_enumInstances)
WBEM_DISPATCH_TABLE(cp_enumInstanceNamesTable, cp_enumInstanceNames)
WBEM_DISPATCH_TABLE(cp_getInstanceTable, cp_getInstance)
WBEM_DISPATCH_TABLE(cp_getPropertyTable, cp_getProperty)
WBEM_DISPATCH_TABLE(cp_createInstanceTable, cp_createInstance)
WBEM_DISPATCH_TABLE(cp_setInstanceTable, cp_setInstance)
WBEM_DISPATCH_TABLE(cp_setPropertyTable, cp_setProperty)
WBEM_DISPATCH_TABLE(cp_deleteInstanceTable, cp_deleteInstance)
WBEM_DISPATCH_TABLE(cp_InvokeMethodTable, cp_invokeMethod)
WBEM_DISPATCH_TABLE(cp_execQueryTable, cp_execQuery)
WBEM_DISPATCH_TABLE(cp_authorizeFilterTable, cp_authorizeFilter)
WBEM_DISPATCH_TABLE(cp_activateFilterTable, cp_activateFilter)
WBEM_DISPATCH_TABLE(cp_deactivateFilterTable, cp_deactivateFilter)
WBEM_DISPATCH_TABLE(cp_mustPollTable, cp_mustPoll)
#undef WBEM_DISPATCH_TABLE

// ---- what the entry points report -----------------------------------------------

enum EntryPoint : std::size_t {
    // The values are indices into kEntryFailures, so an entry point added here needs its row at
    // the same position there.
    kEnumInstances,
    kEnumInstanceNames,
    kGetInstance,
    kGetProperty,
    kCreateInstance,
    kSetInstance,
    kSetProperty,
    kDeleteInstance,
    kInvokeMethod,
    kExecQuery,
    kAuthorizeFilter,
    kActivateFilter,
    kDeactivateFilter,
    kMustPoll,
    // Not an entry point: being last, it equals the number of values before it, 14 here, and must
    // stay last for the size check on kEntryFailures to hold.
    kEntryPointCount
};
// Per entry point: a null record argument, and a class name no row matches.
// The rows that quote the class name in the exception fall back on "Class
// Not Found" for a record that names no class.
struct EntryFailures {
    // Reported without an argument, so its texts carry no %s.
    FailureRow nullArgument;
    // Reported with the requested class name as the one argument, so the debug and log formats may
    // hold a single %s and no other conversion.
    FailureRow noSuchClass;
};
constexpr ProviderError kInvalid = ProviderError::invalidParameter;
constexpr ProviderError kNoClass = ProviderError::noSuchClass;
// Rows stand in the order of EntryPoint and are picked by position alone. The function field is
// the one link a reader can check by eye, since it names the entry point in the reports.
constexpr EntryFailures kEntryFailures[] = {
    {.nullArgument = {.debug = "ObjectPath is NULL\n", .code = kInvalid, .message = "Invalid Parameter passed in",
                      .function = "cp_enumInstances", .logDetail = "Invalid Parameter for cp_enumInstances"},
     .noSuchClass = {.debug = "No Class Found for %s\n", .code = kNoClass, .message = kClassNotFound,
                     .function = "cp_enumInstances", .logDetail = "No Class found %s"}},
    {.nullArgument = {.debug = "ObjectPath is NULL\n", .code = kInvalid, .message = "CCIMObjectPath = NULL",
                      .function = "cp_enumInstanceNames",
                      .logDetail = "Object Class is NULL for cp_enumInstanceNames"},
     .noSuchClass = {.debug = "No Such Class %s\n", .code = kNoClass, .message = kClassNotFound,
                     .function = "cp_enumInstanceNames", .logDetail = "No Such Class %s for cp_enumInstanceNames"}},
    {.nullArgument = {.debug = "ObjectPath is NULL\n", .code = kInvalid, .message = "Invalid Parameter passed in",
                      .function = "cp_getInstance", .logDetail = "ObjectPath is NULL for cp_getInstance"},
     .noSuchClass = {.debug = "No Such Class %s\n", .code = kNoClass, .message = kClassNotFound,
                     .function = "cp_getInstance", .logDetail = "No Such Class %s for cp_getInstance"}},
    {.nullArgument = {.debug = "Invalid Parameter passed in\n", .code = kInvalid,
                      .message = "CCIMObjectPath or Property Name = NULL", .function = "cp_getProperty",
                      .logDetail = "Object Class or Property name is NULL"},
     .noSuchClass = {.debug = "No Such Class %s\n", .code = kNoClass, .exception = ExceptionText::argument,
                     .message = kClassNotFound, .function = "cp_getProperty",
                     .logDetail = "No Such Class %s for cp_getPropperty"}},
    {.nullArgument = {.debug = "CCIMInstance is NULL\n", .code = kInvalid, .message = "CCIMInstance ",
                      .function = "cp_createInstance",
                      .logDetail = "Invalid Parameter passed in for cp_createInstance"},
     .noSuchClass = {.debug = "No Class Found for %s\n", .code = kNoClass, .message = kClassNotFound,
                     .function = "cp_createInstance", .logDetail = "No Such Class %s"}},
    {.nullArgument = {.debug = "Invalid Parameter\n", .code = kInvalid,
                      .message = "CCIMObjectPath or Instance = NULL", .function = "cp_setInstance",
                      .logDetail = "Invalid Parameter Object Class or Instance is NULL"},
     .noSuchClass = {.debug = "Class Not found %s\n", .code = kNoClass, .message = kClassNotFound,
                     .function = "cp_setInstance", .logDetail = "No Such Class %s for cp_setInstance"}},
    {.nullArgument = {.debug = "ObjectPath or Property is NULL\n", .code = kInvalid,
                      .message = "CCIMObjectPath or Property = NULL", .function = "cp_setProperty",
                      .logDetail = "Object or Property name Class is NULL"},
     .noSuchClass = {.debug = "No Such Class %s \n", .code = kNoClass, .message = kClassNotFound,
                     .function = "cp_setProperty", .logDetail = "No Such Class %s found for cp_setProperty"}},
    {.nullArgument = {.debug = "Invalid Paramter: ObjectPath is NULL\n", .code = kInvalid,
                      .message = "CCIMObjectPath = NULL", .function = "cp_deleteInstance",
                      .logDetail = "Invalid Parameter: Object Class is NULL"},
     .noSuchClass = {.debug = "No Such Class %s\n", .code = kNoClass, .message = kClassNotFound,
                     .function = "cp_deleteInstance", .logDetail = "No Such Class %s for cp_deleteInstance"}},
    {.nullArgument = {.debug = "ObjectPath is NULL for cp_invokeMethod\n", .code = kNoClass,
                      .message = "CCIMObjectPath = NULL", .function = "cp_enumInvokeMethod",
                      .logDetail = "Object Class is NULL for cp_invokeMethod"},
     .noSuchClass = {.debug = "No Such Class %s\n", .code = kNoClass, .exception = ExceptionText::argument,
                     .message = kClassNotFound, .function = "cp_invokeMethod",
                     .logDetail = "No Such Class %s for cp_invokeMethod"}},
    {.nullArgument = {.debug = "ObjectPath is NULL for cp_execQuery\n", .code = kInvalid,
                      .message = "CCIMObjectPath = NULL", .function = "cp_execQuery",
                      .logDetail = "Invalid Parameter: ObjectPath is NULL for cp_execQuery"},
     .noSuchClass = {.debug = "No Such Class %s\n", .code = kNoClass, .exception = ExceptionText::argument,
                     .message = kClassNotFound, .function = "cp_execQuery",
                     .logDetail = "No Such Class %s for execQuery"}},
    {.nullArgument = {.debug = "ObjectPath is NULL for cp_authorizeFilter\n", .code = kInvalid,
                      .message = "CCIMObjectPath = NULL", .function = "cp_authorizeFilter",
                      .logDetail = "Invalid Parameter: ObjectPath is NULL for cp_authorizeFilter"},
     .noSuchClass = {.debug = "No Such Class %s\n", .code = kNoClass, .exception = ExceptionText::argument,
                     .message = kClassNotFound, .function = "cp_authorizeFilter",
                     .logDetail = "No Such Class %s for cp_authorizeFilter"}},
    {.nullArgument = {.code = kInvalid, .message = "CCIMObjectPath = NULL", .function = "cp_activateFilter"},
     .noSuchClass = {.debug = "FindEntry returned -1\n", .code = kNoClass, .message = kClassNotFound,
                     .function = "cp_activateFilter", .logDetail = "No Class found for cp_activateFilter"}},
    {.nullArgument = {.debug = "ObjectPath is NULL for cp_deactivateFilter\n", .code = kInvalid,
                      .message = "CCIMObjectPath = NULL", .function = "cp_deactivateFilter",
                      .logDetail = "Invalid Parameter: ObjectPath is NULL for cp_deactivateFilter"},
     .noSuchClass = {.debug = "No Such Class %s\n", .code = kNoClass, .exception = ExceptionText::argument,
                     .message = kClassNotFound, .function = "cp_deactivateFilter",
                     .logDetail = "No Such Class %s for cp_deactivateFilter"}},
    {.nullArgument = {.debug = "ObjectPath is NULL for cp_mustPoll\n", .code = kInvalid,
                      .message = "CCIMObjectPath = NULL", .function = "cp_mustPoll",
                      .logDetail = "Invalid Parameter: ObjectPath is NULL for cp_mustPoll"},
     .noSuchClass = {.debug = "No Such Class %s\n", .code = kNoClass, .exception = ExceptionText::argument,
                     .message = kClassNotFound, .function = "cp_mustPoll",
                     .logDetail = "No Such Class %s for cp_mustPoll"}},
};
// Catches a missing or surplus row at compile time. Swapped rows pass, and would make one entry
// point report under another's name.
static_assert(std::size(kEntryFailures) == kEntryPointCount);

// With no argument given, reportFailure takes the exception text from the row's message.
void reportNullArgument(EntryPoint entry) noexcept { reportFailure(kEntryFailures[entry].nullArgument); }

// A record without a class-name text is answered as an unknown class.
void reportNoSuchClass(EntryPoint entry, const char *className) noexcept {
    // For a row marked ExceptionText::argument the name becomes the exception text: cp_getProperty
    // on an unknown class "Foo" stores "Foo", while a null name there stores "Class Not Found".
    reportFailure(kEntryFailures[entry].noSuchClass, className);
}

// Calls the class's function of the operation, or reports the unknown class
// and answers zero.
template <typename Fn, typename... Args>
auto dispatch(EntryPoint entry, const Fn (&table)[kClassCount], const char *className, Args... args) noexcept {
    // Tested before the lookup, so without keys even an unknown class name gets the refusal and
    // not the "no such class" report. The entry points' null checks run earlier still; the
    // exception they raise is then dropped in setLastException.
    if (!keysMade) {
        // Built per call because the function name depends on the entry point; it is borrowed from
        // that entry's noSuchClass row. ExceptionText::none keeps the report away from the thread
        // slot.
        FailureRow refused = {.debug = "Provider not initialised: request refused\n", .exception = ExceptionText::none,
                              .function = kEntryFailures[entry].noSuchClass.function,
                              .logDetail = "Request refused: thread-specific keys could not be created for %s"};
        // The argument completes the log text, which then ends in "created for libWBEMuser".
        reportFailure(refused, kLogSource);
        // The call inside decltype is never made; it only yields the return type, whose empty
        // value is a null pointer or 0. The three returns must agree on that type for auto to be
        // deduced.
        return decltype(table[0](args...)){};
    }
    // A null class name is allowed here: the lookup answers -1 for it, as for an unknown one.
    const int row = FindClassEntry(className);
    if (row < 0) {
        reportNoSuchClass(entry, className);
        return decltype(table[0](args...)){};
    }
    // The sentinel's row comes this way as well. Since dispatch is noexcept, a C++ exception
    // leaving the class function would end the process, so failures have to be reported through
    // the last error instead.
    return table[row](args...);
}

// The version is made of two numbers, each scaled by ten and truncated.
constexpr double kVersionHigh = 1.0;
// 2.3 has no exact binary form, so the product with ten depends on rounding, and truncation would
// turn anything just below 23 into 22.
constexpr double kVersionLow = 2.3;
// The high number fills the upper 16 bits and the low one the lower 16: 1.0 gives 10, or 0x000A,
// and 2.3 gives 23, or 0x0017, together 0x000A0017.
constexpr std::uint32_t kVersion = static_cast<std::uint32_t>(static_cast<int>(kVersionHigh * 10)) << 16 |
                                   static_cast<std::uint32_t>(static_cast<int>(kVersionLow * 10));
// Guards the truncation above as well as the layout. A deliberate version change has to update
// this value too.
static_assert(kVersion == 0x000A0017);

// Tried only when the locale named by the environment cannot be set.
constexpr const char kFallbackLocale[] = "en_US";

// The calling thread's last exception: storing frees the one held before.
// The old exception is freed only once the slot no longer holds it; when the
// slot cannot be set, it keeps the old one and the new one is dropped.
void setLastException(CCIMException *exception) noexcept {
    // The exception still has to be freed, since the caller gave up ownership by passing it in. A
    // later cp_getLastError then answers null.
    if (!keysMade) {
        cim_freeCIMException(exception);
        return;
    }
    auto *old = static_cast<CCIMException *>(pthread_getspecific(UserLastErrKey));
    // On success the slot owns the new exception. When one request reports two failures, the later
    // one is what cp_getLastError returns.
    if (pthread_setspecific(UserLastErrKey, exception) != 0) {
        cim_freeCIMException(exception);
        return;
    }
    // A thread that has stored nothing yet, or whose exception was already handed out, reads null
    // from its slot and has nothing to free.
    if (old) cim_freeCIMException(old);
}

// Run by the threads library when a thread exits with a non-null slot, so an exception nobody
// fetched goes with its thread.
void cleanupThreadExceptions(void *value) noexcept { cim_freeCIMException(static_cast<CCIMException *>(value)); }

} // namespace

// ---- report channels ----------------------------------------------------

void setLastError(ProviderError code, const char *message, const char *function) noexcept {
    // The message is first looked up in the library's text domain, and the finished exception goes
    // straight to setLastException, which either stores or frees it. Nothing is returned, so a
    // caller cannot tell which happened.
    setLastException(cim_createException(static_cast<int>(code), cim_getErrorText(kTextDomain, message), function));
}

// The message is passed as data for "%s", so a percent sign in it is printed as it stands and not
// read as a conversion.
void debugLine(const char *function, const char *message) noexcept { cim_logDebug(function, "%s", message); }

// Here the second parameter is itself the format, with one string behind it. A format without %s
// is fine, as the surplus argument is ignored; a second conversion would read an argument that was
// never passed.
void debugLine(const char *function, const char *format, const char *arg) noexcept {
    cim_logDebug(function, format, arg);
}

// The detail is a format under the same rule: at most one %s, filled by arg.
void logStandardError(const char *detailFormat, const char *arg) noexcept {
    cim_writeLog(kTextDomain, kLogSource, 0, 2, 0, "Error", 0, detailFormat, arg);
}

namespace {

// ObjectOutcome's values, in its order, as the interface library names them.
constexpr CIMObjectOutcome kObjectOutcomes[] = {CIM_OBJECTS_MADE, CIM_OBJECT_PASSED_OVER, CIM_OBJECT_NOT_READ,
                                                CIM_OBJECT_NOT_WRITTEN, CIM_OBJECT_SET_ID_DROPPED};
// The check is tied to the name setIdDropped, with value 4 for five rows. An outcome added after
// it must be named here instead, or the table could be one row short unnoticed.
static_assert(std::size(kObjectOutcomes) == static_cast<std::size_t>(ObjectOutcome::setIdDropped) + 1);

// The value indexes the table with no range check, so it must be one of the named outcomes.
CIMObjectOutcome outcomeOf(ObjectOutcome outcome) noexcept { return kObjectOutcomes[static_cast<std::size_t>(outcome)]; }

} // namespace

// Reports one object, hence a count of 1 and no bytes. The mask keeps just the file type, so a
// full st_mode may be passed: 0100644 for a regular file becomes 0100000.
void reportObject(const char *function, ObjectOutcome outcome, mode_t type, const char *path, int err) noexcept {
    cim_reportObjects(function, outcomeOf(outcome), type & S_IFMT, path, err, 1, 0);
}

// Reports a total for one outcome and file type. As it stands for many objects, it carries no path
// and an error of 0.
void reportObjects(const char *function, ObjectOutcome outcome, mode_t type, std::uint64_t count,
                   std::uint64_t bytes) noexcept {
    cim_reportObjects(function, outcomeOf(outcome), type & S_IFMT, nullptr, 0, count, bytes);
}

// Sends one failure to up to three channels: log, debug and the thread's last exception. A row
// switches a channel off with a null logDetail, a null debug or ExceptionText::none.
void reportFailure(const FailureRow &row, const char *arg) noexcept {
    // The formats get an empty string for a null argument, because printing a null through %s is
    // undefined. The exception below tests arg itself, so that a null falls back on the row's
    // message and not on an empty text.
    const char *text = arg ? arg : "";
    auto log = [&] {
        if (row.logDetail) logStandardError(row.logDetail, text);
    };
    // The log record is written exactly once, either here or at the end, as the row chooses.
    if (row.logFirst) log();
    if (row.debug) debugLine(row.function, row.debug, text);
    if (row.exception != ExceptionText::none) {
        const char *message = row.exception == ExceptionText::argument && arg ? arg : row.message;
        // The exception may name a different function from the one in the debug line; without
        // exceptionFunction both use the same name.
        setLastError(row.code, message, row.exceptionFunction ? row.exceptionFunction : row.function);
    }
    if (!row.logFirst) log();
}

// ---- class lookup ---------------------------------------------------------------

int FindClassEntry(const char *className) noexcept {
    // Must come before the loop, as strcasecmp may not be given a null pointer.
    if (!className) return -1;
    // Case is ignored: "vellmar_userhomedirectory" gives 0 and "LIBWBEMUSER" gives 1. "Foo" fails
    // against row 0, fails against row 1, and then the sentinel test ends the search with -1.
    for (std::size_t row = 0; row < kClassCount; ++row) {
        // Compared before the sentinel test, so the library's own name finds
        // the sentinel row and is answered with zero.
        if (strcasecmp(className, classNameTable[row]) == 0) return static_cast<int>(row);
        if (strcasecmp(classNameTable[row], kSentinelName) == 0) return -1;
    }
    // Reached only if the table held no sentinel row; the answer is the same as for an unknown
    // class.
    return -1;
}

// ---- entry points -------------------------------------------------------------

WBEM_EXPORT void *cp_enumInstances(CCIMObjectPath *path) noexcept {
    // The check has to precede dispatch, because the class name is read through the path in the
    // call's arguments.
    if (!path) {
        reportNullArgument(kEnumInstances);
        return nullptr;
    }
    return dispatch(kEnumInstances, cp_enumInstanceTable, path->mName, path);
}

WBEM_EXPORT void *cp_enumInstanceNames(CCIMObjectPath *path) noexcept {
    if (!path) {
        reportNullArgument(kEnumInstanceNames);
        return nullptr;
    }
    return dispatch(kEnumInstanceNames, cp_enumInstanceNamesTable, path->mName, path);
}

WBEM_EXPORT CCIMInstance *cp_getInstance(CCIMObjectPath *path) noexcept {
    if (!path) {
        reportNullArgument(kGetInstance);
        return nullptr;
    }
    // A null result can mean a failure, and the reason has to be fetched with cp_getLastError on
    // this same thread before another failure replaces it.
    return dispatch(kGetInstance, cp_getInstanceTable, path->mName, path);
}

WBEM_EXPORT CCIMProperty *cp_getProperty(CCIMObjectPath *path, const char *propName) noexcept {
    // Either missing argument gives the same report, whose text names both, so the caller is not
    // told which one was null.
    if (!path || !propName) {
        reportNullArgument(kGetProperty);
        return nullptr;
    }
    return dispatch(kGetProperty, cp_getPropertyTable, path->mName, path, propName);
}

// The object path is passed on unchecked: a create request names its class
// through the instance.
WBEM_EXPORT CCIMObjectPath *cp_createInstance(CCIMObjectPath *path, CCIMInstance *instance) noexcept {
    if (!instance) {
        reportNullArgument(kCreateInstance);
        return nullptr;
    }
    // The class name comes from the instance, so a null path does not stop the request and reaches
    // the class function as null.
    return dispatch(kCreateInstance, cp_createInstanceTable, instance->mName, path, instance);
}

WBEM_EXPORT int cp_setInstance(CCIMObjectPath *path, CCIMInstance *instance) noexcept {
    if (!path || !instance) {
        reportNullArgument(kSetInstance);
        return 0;
    }
    // Both records are required, yet the instance's class name picks the row; the name in the path
    // is not compared with it.
    return dispatch(kSetInstance, cp_setInstanceTable, instance->mName, path, instance);
}

WBEM_EXPORT int cp_setProperty(CCIMObjectPath *path, CCIMProperty *property) noexcept {
    if (!path || !property) {
        reportNullArgument(kSetProperty);
        return 0;
    }
    return dispatch(kSetProperty, cp_setPropertyTable, path->mName, path, property);
}

WBEM_EXPORT int cp_deleteInstance(CCIMObjectPath *path) noexcept {
    if (!path) {
        reportNullArgument(kDeleteInstance);
        return 0;
    }
    return dispatch(kDeleteInstance, cp_deleteInstanceTable, path->mName, path);
}

WBEM_EXPORT void *cp_invokeMethod(CCIMObjectPath *path, void *a, void *b, void *c) noexcept {
    if (!path) {
        reportNullArgument(kInvokeMethod);
        return nullptr;
    }
    // The path alone is checked; a, b and c go to the class function as they came, nulls included.
    return dispatch(kInvokeMethod, cp_InvokeMethodTable, path->mName, path, a, b, c);
}

WBEM_EXPORT void *cp_execQuery(CCIMObjectPath *path, void *a, void *b, void *c, void *d) noexcept {
    if (!path) {
        reportNullArgument(kExecQuery);
        return nullptr;
    }
    return dispatch(kExecQuery, cp_execQueryTable, path->mName, path, a, b, c, d);
}

WBEM_EXPORT int cp_authorizeFilter(void *a, void *b, CCIMObjectPath *path, void *c) noexcept {
    if (!path) {
        reportNullArgument(kAuthorizeFilter);
        return 0;
    }
    // The path is the third argument here, and the order must match the functions in the table.
    // The void pointers would hide a swap of a, b or c from the compiler.
    return dispatch(kAuthorizeFilter, cp_authorizeFilterTable, path->mName, a, b, path, c);
}

WBEM_EXPORT int cp_activateFilter(void *a, void *b, CCIMObjectPath *path, void *c) noexcept {
    if (!path) {
        reportNullArgument(kActivateFilter);
        return 0;
    }
    return dispatch(kActivateFilter, cp_activateFilterTable, path->mName, a, b, path, c);
}

WBEM_EXPORT int cp_deactivateFilter(void *a, void *b, CCIMObjectPath *path, void *c) noexcept {
    if (!path) {
        reportNullArgument(kDeactivateFilter);
        return 0;
    }
    return dispatch(kDeactivateFilter, cp_deactivateFilterTable, path->mName, a, b, path, c);
}

WBEM_EXPORT int cp_mustPoll(void *a, void *b, CCIMObjectPath *path) noexcept {
    if (!path) {
        reportNullArgument(kMustPoll);
        return 0;
    }
    return dispatch(kMustPoll, cp_mustPollTable, path->mName, a, b, path);
}

// Hands the calling thread's last exception to the caller and empties the slot.
WBEM_EXPORT CCIMException *cp_getLastError(void) noexcept {
    // A caller refused for want of keys gets a zero answer and then null here; the reason is found
    // in the debug output and the log.
    if (!keysMade) return nullptr;
    auto *exception = static_cast<CCIMException *>(pthread_getspecific(UserLastErrKey));
    // Handed over only once the slot is empty, so it is never freed twice.
    if (pthread_setspecific(UserLastErrKey, nullptr) != 0) return nullptr;
    // The caller now owns the exception. A second call without a new failure in between returns
    // null.
    return exception;
}

WBEM_EXPORT std::uint32_t cp_getVersion(void) noexcept { return kVersion; }

// ---- load and unload ----------------------------------------------------------

// The message locale is process-wide; when the environment names one that
// cannot be set, loading goes on with the fallback.
bool Init_User() noexcept {
    // The result is kept and not acted on at once, so the locale is set up even when the key could
    // not be made.
    bool made = pthread_key_create(&UserLastErrKey, cleanupThreadExceptions) == 0;
    // An empty name takes the locale from the environment, and a null answer means that locale
    // could not be set.
    if (setlocale(LC_MESSAGES, "")) return made;
    cimom_logDebug("Init_User", "Unable to set locale to local env. Defaulting to en_US");
    cim_writeLog(kTextDomain, "libWBEMuser.so", 0, 2, 0, "Error initializing locale for libWBEMuser", 0,
                 "defaulting locale to en_US");
    // The result is not looked at: if the fallback cannot be set either, setlocale leaves the
    // current locale in place and loading continues.
    setlocale(LC_MESSAGES, kFallbackLocale);
    return made;
}

// Needed before the library's code is unmapped: with the key left in place, a thread exiting later
// would call cleanupThreadExceptions at an address that is gone. Call it only for a key that
// Init_User made.
void Cleanup_User() noexcept { pthread_key_delete(UserLastErrKey); }

namespace {

// Runs as the library is loaded. Both initialisers are called whatever the first one answers, so
// each result is known and a partial success can be undone below.
__attribute__((constructor)) void loadProvider() {
    bool homeKeys = homeDirInit();
    bool lastErrorKey = Init_User();
    keysMade = homeKeys && lastErrorKey;
    if (keysMade) return;
    // Each half is undone only if it succeeded. Deleting a key that was never made could remove
    // one belonging to other code in the process.
    if (homeKeys) homeDirFini();
    if (lastErrorKey) Cleanup_User();
    // Works without keys because the row asks for no exception, which leaves the debug line and
    // the log record.
    reportFailure(kKeysNotMade);
}

__attribute__((destructor)) void unloadProvider() {
    // After a failed load everything was already undone in loadProvider, so going on would delete
    // the keys a second time.
    if (!keysMade) return;
    homeDirFini();
    Cleanup_User();
}

} // namespace
