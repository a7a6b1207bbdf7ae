// tlsContext.cpp: the server's TLS settings: the protocols, suites and key
// exchange it offers, and its certificate and key.
#include "tlsContext.h"

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cimxml {
namespace {

constexpr const char kTls12Suites[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// The key exchanges offered, in the server's order: X25519, then P-256,
// which every TLS 1.3 client has. A larger curve costs each handshake
// several times the processor time for a strength no session here needs;
// a client that offers one first is asked (a retry request) for these.
constexpr const char kGroups[] = "X25519:P-256";

// OpenSSL's reason for the last failure, or the system's when it was a system call.
std::string tlsReason() {
    unsigned long e = ERR_peek_last_error();
    const char *reason = ERR_reason_error_string(e);
    ERR_clear_error();
    return reason ? reason : "unknown TLS error";
}

// A file that cannot be opened says why in the system's words, before
// OpenSSL would turn that into its own.
bool readable(const std::string &path, std::string *error) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "r"), std::fclose);
    if (!f) *error = path + ": " + std::strerror(errno);
    return bool(f);
}

} // namespace

SslCtxPtr tlsContext(const std::string &certificate, const std::string &privateKey, std::string *error) {
    if (!readable(certificate, error) || !readable(privateKey, error)) return nullptr;
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        *error = tlsReason();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A client may not make the server redo the costly half of a handshake
    // at will, nor pick a weaker suite than the server would: TLS 1.2 is
    // held to forward-secret key exchange with authenticated encryption,
    // in this order; TLS 1.3 keeps the library's suites, all of that kind.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(ctx.get(), kTls12Suites) != 1 || SSL_CTX_set1_groups_list(ctx.get(), kGroups) != 1) {
        *error = tlsReason();
        return nullptr;
    }
    // Writes resume where a full socket stopped them; idle connections give their buffers back.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                    SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), certificate.c_str()) != 1) {
        *error = certificate + ": " + tlsReason();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), privateKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = privateKey + ": " + tlsReason();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        *error = "the private key does not belong to the certificate";
        return nullptr;
    }
    return ctx;
}

} // namespace cimxml
