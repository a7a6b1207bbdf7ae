// CimRequestFuzz.cpp: the CIM-XML front end's request reader on arbitrary
// bodies, as any client that has logged in may send them: every body must
// be read or refused without a crash, and every answer the front end writes
// for it (a class operation, or the refusal of its namespace) must be XML
// text, whatever bytes the request held. No provider is called.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "cimRequest.h"
#include "classDef.h"
#include "operations.h"
#include "xmlText.h"

namespace {

const cimxml::ClassDef &builtIn() { return cimom::builtInClass(); }

// A class operation answers from the definition alone.
bool answersWithoutProvider(const std::string &method) {
    return method == "GetClass" || method == "EnumerateClasses" || method == "EnumerateClassNames";
}

void expectXml(const std::string &answer) {
    if (!cimxml::isXmlText(answer)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view body(reinterpret_cast<const char *>(data), size);
    cimxml::CimCall call;
    if (cimxml::parseCimCall(body, &call) != cimxml::RequestFault::None) return 0;
    static const cimom::ProviderEntryPoints none;
    // No request can name this namespace: the refusal echoes the client's texts.
    static const std::string elsewhere = "\x01";
    expectXml(cimxml::runOperation({none, builtIn(), elsewhere}, call).document);
    static const std::string served = "root/cimv2";
    if (call.intrinsic && answersWithoutProvider(call.method))
        expectXml(cimxml::runOperation({none, builtIn(), served}, call).document);
    return 0;
}
