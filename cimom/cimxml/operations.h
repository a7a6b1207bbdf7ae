// operations.h: runs one CIM call against the provider and writes the
// answer. The calling thread's principal must already be set.
#pragma once

#include <string>

#include "cimRequest.h"
#include "classDef.h"
#include "providerLoader.h"

namespace cimxml {

inline constexpr const char kReadRight[] = "vellmar.admin.usermgr.read";
inline constexpr const char kManageRight[] = "vellmar.admin.usermgr.manage";

struct OperationContext {
    const cimom::ProviderEntryPoints &provider;
    const ClassDef &classDef;
    const std::string &nameSpace;
};

// The CIM status code that answers one of the provider's error codes.
int cimStatusForProviderCode(int code) noexcept;

// The complete CIM-XML answer document.
std::string runOperation(const OperationContext &ctx, const CimCall &call);

} // namespace cimxml
