#include "testutil/tls_server.hpp"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace kiv::testing {
namespace {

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

}  // namespace

TlsServer::TlsServer(std::vector<TestCert> chain, bool answer) : chain_(std::move(chain)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("TlsServer: listen failed");
  }
  port_ = ntohs(address.sin_port);
  if (answer) {
    if (chain_.empty()) throw std::runtime_error("TlsServer: no certificate");
    thread_ = std::thread([this] { serve(); });
  }
}

TlsServer::~TlsServer() {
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
  // A client that hangs up early must not end the test process with SIGPIPE;
  // blocked in this thread only, so the code under test gets no such help.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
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
  while (!stop_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 50) != 1) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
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
