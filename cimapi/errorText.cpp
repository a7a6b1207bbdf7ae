// errorText.cpp: a message in the language of the process, from the message
// catalogue of the caller's text domain; the message itself when the
// catalogue has no translation.

#include "cimapi.h"

#include <libintl.h>

const char *cim_getErrorText(const char *domain, const char *message) {
    if (!message) return nullptr;
    return ::dgettext(domain, message);
}
