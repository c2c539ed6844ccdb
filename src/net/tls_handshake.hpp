#pragma once

#include <openssl/ssl.h>

#include <string>

#include "net/dial.hpp"
#include "util/error.hpp"
#include "util/x509.hpp"

namespace kiv::net {

// OpenSSL's reason for the last failure of an SSL call that gave `sslError`.
std::string openSslReason(int sslError);

// The client side of the TLS handshake over the non-blocking `fd`, waiting for
// the socket until the deadline. Errors read "tls handshake with <address>: ...".
Status handshake(SSL* ssl, int fd, const std::string& address, DialClock::time_point deadline);

// The certificate the server at the other end of `fd` presents, by a
// handshake that verifies nothing: the certificate is only shown, so
// self-signed, expired and mismatched ones, and weak or outdated servers,
// must still hand it over. The server name goes out unless `host` is an
// address. Null when the server presented none.
Result<X509Ptr> peerCertificateUnverified(int fd, const std::string& host, const std::string& address,
                                          DialClock::time_point deadline);

}  // namespace kiv::net
