// helloWatch.cpp: the ClientHello bound, a small reader of the TLS record
// and handshake headers beside the TLS library's own, on the bytes it reads.
#include "helloWatch.h"

#include <openssl/bio.h>

#include <algorithm>

namespace cimxml::http {
namespace {

constexpr unsigned char kChangeCipherSpec = 20;
constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kClientHello = 1;

// The library calls this before and after each BIO operation; only a finished read that brought
// bytes is inspected. Returning -1 in place of ret turns that read into a failure, so the library
// never parses those bytes.
long onRead(BIO *bio, int oper, const char *data, size_t, int, long, int ret, size_t *processed) {
    if (oper != (BIO_CB_READ | BIO_CB_RETURN) || ret <= 0 || !processed) return ret;
    auto *watch = reinterpret_cast<HelloWatch *>(BIO_get_callback_arg(bio));
    return watch->take({reinterpret_cast<const unsigned char *>(data), *processed}, watch->tls13()) ? ret : -1;
}

} // namespace

bool HelloWatch::tls13() const { return ssl_ && SSL_version(ssl_) == TLS1_3_VERSION; }

bool HelloWatch::take(std::span<const unsigned char> bytes, bool tls13) {
    while (!bytes.empty() && !inTheClearOver_) {
        // Zero means a record header is being gathered, perhaps over several calls; an empty
        // record leads straight to the next header.
        if (recordLeft_ == 0) {
            record_[recordHave_++] = bytes.front();
            bytes = bytes.subspan(1);
            if (recordHave_ < sizeof record_) continue;
            recordHave_ = 0;
            bool formality = record_[0] == kChangeCipherSpec && tls13;
            inTheClearOver_ = record_[0] != kHandshakeRecord && !formality;
            // The length is big-endian: bytes 2 and 5 give 2 * 256 + 5 = 517.
            recordLeft_ = std::size_t(record_[3]) << 8 | record_[4];
            skipping_ = formality;
            continue;
        }
        std::size_t n = std::min(recordLeft_, bytes.size());
        if (!skipping_ && !takeHandshake(bytes.first(n))) return false;
        recordLeft_ -= n;
        bytes = bytes.subspan(n);
    }
    return true;
}

// A handshake message may span records, and so may its header.
bool HelloWatch::takeHandshake(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        // Message bodies are only counted, never stored, so a long message costs no memory here.
        if (messageLeft_ > 0) {
            std::size_t n = std::min(messageLeft_, bytes.size());
            messageLeft_ -= n;
            bytes = bytes.subspan(n);
            continue;
        }
        message_[messageHave_++] = bytes.front();
        bytes = bytes.subspan(1);
        if (messageHave_ < sizeof message_) continue;
        messageHave_ = 0;
        // A 24-bit big-endian length: 0, 64, 1 gives 16385, one over kMaxClientHello, and is
        // refused as soon as the header is whole; 0, 64, 0 passes.
        messageLeft_ = std::size_t(message_[1]) << 16 | std::size_t(message_[2]) << 8 | message_[3];
        if (message_[0] == kClientHello && messageLeft_ > kMaxClientHello) return false;
    }
    return true;
}

void watchHellos(SSL *ssl, HelloWatch *watch) {
    watch->ssl_ = ssl;
    BIO *bio = SSL_get_rbio(ssl);
    // The argument is set before the callback, since onRead uses it unchecked.
    BIO_set_callback_arg(bio, reinterpret_cast<char *>(watch));
    BIO_set_callback_ex(bio, onRead);
}

} // namespace cimxml::http
