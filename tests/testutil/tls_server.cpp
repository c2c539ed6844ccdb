/*
 * Runs a small TLS server on one background thread that takes connections one after another until
 * the destructor sets stop_. The constructor binds and listens before the thread starts, so
 * clients can connect to port() as soon as it returns. serve() does the handshakes; recordName,
 * called by OpenSSL during them, and serve() itself store their findings under mutex_, which the
 * two getters also take.
 */
#include "testutil/tls_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// Handed to recordName through OpenSSL's untyped argument; the instance in serve() must live as
// long as handshakes run on the context.
struct Names {
  std::mutex* mutex;
  std::vector<std::string>* names;
};

int recordName(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  auto* names = static_cast<Names*>(arg);
  std::lock_guard lock(*names->mutex);
  names->names->push_back(name != nullptr ? name : "");
  return SSL_TLSEXT_ERR_OK;
}

// Runs the server's side until its flight is written, with the connection
// corked so that nothing leaves before the close: the flight and the end of
// the connection reach the client together, and whatever it sends afterwards
// meets a closed socket.
void sendFlightAndHangUp(SSL* ssl, int client) {
  int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  // Non-blocking mode makes SSL_accept return when it needs input, so the bytes written can be
  // checked between steps. A silent client is given up after 100 waits of 50 ms, about 5 seconds.
  for (int waits = 0; waits < 100; ++waits) {
    const int rc = SSL_accept(ssl);
    if (rc == 1 || SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) return;
    if (BIO_number_written(SSL_get_wbio(ssl)) > 0) return;  // now waiting for the client's Finished
    pollfd entry{client, POLLIN, 0};
    ::poll(&entry, 1, 50);
  }
}

}  // namespace

TlsServer::TlsServer(std::vector<TestCert> chain, Mode mode) : chain_(std::move(chain)), mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, which asks the kernel for a free one; getsockname then reads back
  // which it chose.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("TlsServer: listen failed");
  }
  port_ = ntohs(address.sin_port);
  // In Mute mode no thread runs: the kernel completes connections into the listen queue and
  // nothing reads or answers them.
  if (mode_ != Mode::Mute) {
    if (chain_.empty()) throw std::runtime_error("TlsServer: no certificate");
    thread_ = std::thread([this] { serve(); });
  }
}

TlsServer::~TlsServer() {
  // The thread must be joined before the listener is closed, since it polls that descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::vector<std::string> TlsServer::serverNames() {
  std::lock_guard lock(mutex_);
  return serverNames_;
}

int TlsServer::handshakes() {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

void TlsServer::serve() {
  // A client that hangs up early must not end the test process.
  blockSigpipeInThisThread();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, chain_.front().cert.get());
  for (size_t i = 1; i < chain_.size(); ++i) SSL_CTX_add1_chain_cert(ctx, chain_[i].cert.get());
  const std::string& keyPem = chain_.front().keyPem;
  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  BIO_free(keyBio);
  Names names{&mutex_, &serverNames_};
  SSL_CTX_callback_ctrl(ctx, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB, reinterpret_cast<void (*)()>(recordName));
  SSL_CTX_set_tlsext_servername_arg(ctx, &names);
  if (mode_ == Mode::HangUpAfterItsFlight) SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  while (!stop_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 50) != 1) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A client that goes silent in the handshake fails the read after 5 seconds, so it cannot hold
    // up this thread, and the destructor's join, for good.
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    if (mode_ == Mode::HangUpAfterItsFlight) {
      sendFlightAndHangUp(ssl, client);
    } else if (SSL_accept(ssl) == 1) {
      {
        std::lock_guard lock(mutex_);
        ++handshakes_;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(client);
  }
  SSL_CTX_free(ctx);
}

}  // namespace kiv::testing
