// providerError.h: the codes of the exceptions the provider records, as an
// object manager finds them in what cp_getLastError hands over. The provider
// writes them and the object manager's server maps them to status codes, so
// both take them from here.
#pragma once

enum class ProviderError : int {
    fileSystem = 0,         // a call on the file system failed
    invalidParameter = 1,   // an argument or property is missing or refused
    noSuchClass = 2,        // the request names no class the provider serves
    outOfMemory = 3,
    notSupported = 5,       // the class does not offer the operation
    protectedDirectory = 10, // the request would move or replace a system directory
};
