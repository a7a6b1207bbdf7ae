// exceptions.cpp: the exception record a provider hands to the object
// manager (code, text, failing function) and the calls that read it.
// Exceptions are records: they count towards cim_liveRecords.

#include "cimapiInternal.h"

#include <cstdlib>

struct CCIMException {
    int code;
    char *text;
    char *function;
};

namespace cimapi {
namespace {

CCIMException *newException(int code, const char *text, const char *function) noexcept {
    auto *e = static_cast<CCIMException *>(std::calloc(1, sizeof(CCIMException)));
    if (!e) return nullptr;
    e->code = code;
    if (!copyText(text, &e->text) || !copyText(function, &e->function)) {
        std::free(e->text);
        std::free(e);
        return nullptr;
    }
    countRecords(1);
    return e;
}

void freeException(CCIMException *e) noexcept {
    if (!e) return;
    std::free(e->text);
    std::free(e->function);
    std::free(e);
    countRecords(-1);
}

} // namespace
} // namespace cimapi

using namespace cimapi;

CCIMException *cim_createException(int code, const char *text, const char *function) {
    return newException(code, text, function);
}

void cim_freeCIMException(CCIMException *exception) { freeException(exception); }

int cim_getExceptionCode(const CCIMException *exception) { return exception ? exception->code : 0; }

const char *cim_getExceptionText(const CCIMException *exception) { return exception ? exception->text : nullptr; }

const char *cim_getExceptionFunction(const CCIMException *exception) {
    return exception ? exception->function : nullptr;
}
