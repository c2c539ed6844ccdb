#include "testutil/tls_trickle_server.hpp"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

#include "testutil/sigpipe.hpp"

namespace kiv::testing {
namespace {

// Reads until the request's head is in; a request body is not awaited.
bool readRequestHead(SSL* ssl) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

TlsTrickleServer::TlsTrickleServer(TestCert cert, std::string reply, std::size_t atOnce,
                                   std::size_t recordsPerSecond)
    : cert_(std::move(cert)),
      reply_(std::move(reply)),
      atOnce_(std::min(atOnce, reply_.size())),
      gap_(std::chrono::microseconds(1'000'000 / std::max<std::size_t>(1, recordsPerSecond))) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("TlsTrickleServer: listen failed");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TlsTrickleServer::~TlsTrickleServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void TlsTrickleServer::serve() {
  blockSigpipeInThisThread();  // the client hangs up on the trickle
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert_.cert.get());
  BIO* keyBio = BIO_new_mem_buf(cert_.keyPem.data(), static_cast<int>(cert_.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  BIO_free(keyBio);
  while (!stop_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 50) != 1) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1 && readRequestHead(ssl) &&
        (atOnce_ == 0 || SSL_write(ssl, reply_.data(), static_cast<int>(atOnce_)) > 0)) {
      for (std::size_t at = atOnce_; at < reply_.size() && !stop_; ++at) {
        if (SSL_write(ssl, reply_.data() + at, 1) <= 0) break;
        std::this_thread::sleep_for(gap_);
      }
    }
    SSL_free(ssl);
    ::close(client);
  }
  SSL_CTX_free(ctx);
}

}  // namespace kiv::testing
