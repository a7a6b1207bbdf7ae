// tlsContext.h: the TLS context the server's HTTPS listeners share.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace cimxml {

struct SslCtxDeleter {
    void operator()(SSL_CTX *ctx) const noexcept { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A server context for the certificate chain and private key in these PEM
// files, or null with the reason in *error.
SslCtxPtr tlsContext(const std::string &certificate, const std::string &privateKey, std::string *error);

} // namespace cimxml
