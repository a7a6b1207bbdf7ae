// operations.h: runs one CIM call against the provider and writes the
// answer. The calling thread's principal must already be set.
#pragma once

#include <string>

#include "cimRequest.h"
#include "cimResponse.h"
#include "providerLoader.h"

namespace cimxml {

struct OperationContext {
    const cimom::ProviderEntryPoints &provider;
    const ClassDef &classDef;
    const std::string &nameSpace;
};

// The CIM status code that answers one of the provider's failures, by its
// error code and exception text.
int cimStatusForFailure(int code, const std::string &text) noexcept;

// The status that `method` answers for `status`: the status itself when the
// method may answer it, else the nearest one it may (INVALID_PARAMETER for
// a property the class lacks or a value of the wrong type, FAILED for the
// rest). An unknown method may answer NOT_SUPPORTED and FAILED.
int answerableStatus(const std::string &method, bool intrinsic, int status) noexcept;

struct OperationAnswer {
    std::string document; // the complete CIM-XML answer
    int status = 0;       // the CIM status of its error, 0 when it succeeded
    std::string description;
};

OperationAnswer runOperation(const OperationContext &ctx, const CimCall &call);

} // namespace cimxml
