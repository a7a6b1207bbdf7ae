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
// messages inside them, until the clear text ends: at the first record of
// encrypted data or an alert, and in TLS 1.2 at its ChangeCipherSpec,
// after which handshake records are encrypted. In TLS 1.3 that change is
// a formality that may come before a second ClientHello (after a retry
// request), which is watched as the first. Past the clear text the only
// messages that may still come are small ones the TLS library bounds.
class HelloWatch {
public:
    // The next bytes read from the client, with whether TLS 1.3 has been
    // chosen; false once they show a ClientHello longer than kMaxClientHello.
    bool take(std::span<const unsigned char> bytes, bool tls13);
    // Whether the session it watches has chosen TLS 1.3.
    bool tls13() const;

private:
    friend void watchHellos(SSL *ssl, HelloWatch *watch);
    bool takeHandshake(std::span<const unsigned char> bytes);

    const SSL *ssl_ = nullptr;

    unsigned char record_[5]{};
    std::size_t recordHave_ = 0, recordLeft_ = 0;
    unsigned char message_[4]{};
    std::size_t messageHave_ = 0, messageLeft_ = 0;
    bool skipping_ = false; // the record is no handshake's
    bool inTheClearOver_ = false;
};

// Shows `watch` every byte `ssl` reads from its socket (set with
// SSL_set_fd) and fails the read that brings a ClientHello over the bound.
// The watch must live as long as `ssl` reads.
void watchHellos(SSL *ssl, HelloWatch *watch);

} // namespace cimxml::http
