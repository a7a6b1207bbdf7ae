// helloWatch.h: a bound on the ClientHello a TLS client may send. The TLS
// library makes room for a whole handshake message as soon as its length
// has come, and a ClientHello may announce 128 KiB: a few bytes on each
// connection would make the server hold that much for every one of them.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <span>

namespace cimxml::http {

// Far above what clients send (a few hundred bytes to a few KiB, with
// post-quantum key shares and tickets).
inline constexpr std::size_t kMaxClientHello = 16 * 1024;

// Follows the records a client sends in the clear, and the handshake
// messages inside them, until the first record of another kind (a change
// of cipher spec, encrypted data, an alert): past it nothing is read in
// the clear, and the only messages that may still come are small ones
// the TLS library bounds itself.
class HelloWatch {
public:
    // The next bytes read from the client; false once they show a
    // ClientHello longer than kMaxClientHello.
    bool take(std::span<const unsigned char> bytes);

private:
    bool takeHandshake(std::span<const unsigned char> bytes);

    unsigned char record_[5]{};
    std::size_t recordHave_ = 0, recordLeft_ = 0;
    unsigned char message_[4]{};
    std::size_t messageHave_ = 0, messageLeft_ = 0;
    bool inTheClearOver_ = false;
};

// Shows `watch` every byte `ssl` reads from its socket (set with
// SSL_set_fd) and fails the read that brings a ClientHello over the bound.
// The watch must live as long as `ssl` reads.
void watchHellos(SSL *ssl, HelloWatch *watch);

} // namespace cimxml::http
