#include "net/tls_handshake.hpp"

#include <openssl/err.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "net/host_port.hpp"

namespace kiv::net {
namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

std::string openSslReason(int sslError) {
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
  }
  if (sslError == SSL_ERROR_SYSCALL) return errno != 0 ? std::strerror(errno) : "EOF";
  if (sslError == SSL_ERROR_ZERO_RETURN) return "connection closed";
  return fmt::format("SSL error {}", sslError);
}

Status handshake(SSL* ssl, int fd, const std::string& address, DialClock::time_point deadline) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    int sslError = SSL_get_error(ssl, rc);
    auto events = static_cast<short>(sslError == SSL_ERROR_WANT_READ    ? POLLIN
                                     : sslError == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                                        : 0);
    if (events == 0) return fail(fmt::format("tls handshake with {}: {}", address, openSslReason(sslError)));
    if (!waitFor(fd, events, deadline))
      return fail(fmt::format("tls handshake with {}: i/o timeout", address), ErrorKind::Temporary);
  }
}

Result<X509Ptr> peerCertificateUnverified(int fd, const std::string& host, const std::string& address,
                                          DialClock::time_point deadline) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(fmt::format("tls handshake with {}: {}", address, openSslReason(SSL_ERROR_SSL)));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_security_level(ctx.get(), 0);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    return fail(fmt::format("tls handshake with {}: {}", address, openSslReason(SSL_ERROR_SSL)));
  }
  if (!isIpAddress(host)) {
    // SSL_set_tlsext_host_name without its C cast.
    SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
  }
  if (auto done = handshake(ssl.get(), fd, address, deadline); !done) return fail(done.error());
  X509* cert = SSL_get1_peer_certificate(ssl.get());
  SSL_shutdown(ssl.get());
  if (cert == nullptr) return X509Ptr();
  return adoptX509(cert);
}

}  // namespace kiv::net
