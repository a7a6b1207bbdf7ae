// providerStatus.cpp: the CIM status that answers a failure of the
// provider, read from the error code and exception text of its contract.
#include <string>

#include "cimResponse.h"
#include "homeDirContract.h"
#include "operations.h"
#include "providerError.h"

namespace cimxml {
namespace {

// The provider's failures, by error code and exception text, and the CIM
// status each answers; the first row that fits wins. An invalid parameter
// covers every refused argument; an existing path alone has a status of its
// own. A move onto a protected directory names a path the client may not
// name, as a protected path given to a delete does.
struct FailureRow {
    ProviderError providerCode;
    const char *text; // null: any text
    int status;
};
constexpr FailureRow kFailureTable[] = {
    {ProviderError::invalidParameter, contract::kPathExistsText, CIM_ERR_ALREADY_EXISTS},
    {ProviderError::invalidParameter, nullptr, CIM_ERR_INVALID_PARAMETER},
    {ProviderError::fileSystem, nullptr, CIM_ERR_FAILED},
    {ProviderError::noSuchClass, nullptr, CIM_ERR_INVALID_CLASS},
    {ProviderError::outOfMemory, nullptr, CIM_ERR_FAILED},
    {ProviderError::notSupported, nullptr, CIM_ERR_NOT_SUPPORTED},
    {ProviderError::protectedDirectory, nullptr, CIM_ERR_INVALID_PARAMETER},
};

} // namespace

int cimStatusForFailure(int code, const std::string &text) noexcept {
    for (const auto &row : kFailureTable)
        if (static_cast<int>(row.providerCode) == code && (!row.text || text == row.text)) return row.status;
    return CIM_ERR_FAILED;
}

} // namespace cimxml
