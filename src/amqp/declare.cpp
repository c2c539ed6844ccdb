#include "amqp/declare.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/time.h>

#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/certificate.hpp"
#include "util/goquote.hpp"

namespace kiv::amqp {
namespace {

// AMQP reserves channel 0 for the connection itself, so 1 is the first one free for work.
constexpr amqp_channel_t kChannel = 1;

// Splits into whole seconds and the remaining microseconds, which must stay below a million: 1500
// ms is 1500000 us and becomes {1, 500000}.
timeval toTimeval(std::chrono::milliseconds duration) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  return timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}

// Borrows the string's buffer without copying, so the string must outlive the library call. The
// cast is there only because amqp_bytes_t holds a non-const pointer.
amqp_bytes_t bytesOf(const std::string& text) {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// Copies by length, because AMQP strings carry no terminating NUL.
std::string textOf(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// Why the broker's certificate was refused; the client library reports only
// that the handshake failed.
struct TlsRefusal {
  std::string reason;
  // The key the broker must show: the accepted certificate's.
  X509* accepted = nullptr;
  // It showed another, however well vouched for.
  bool otherKey = false;
};

// OpenSSL calls this during chain verification. It returns `ok` unchanged, so it records a refusal
// but never overturns one, and it keeps the first reason if several follow. The way to the record
// leads from the store context to the SSL object, then to its SSL_CTX and the app data set in
// configureTls.
int recordRefusal(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* refusal =
      ssl != nullptr ? static_cast<TlsRefusal*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
  if (refusal != nullptr && refusal->reason.empty()) {
    refusal->reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

// The broker's own certificate must carry the accepted certificate's public
// key, and then its chain is verified as usual (the system's roots, the
// accepted certificate as an anchor, validity, the host name). The accepted
// certificate was fetched from the port Drovik named, while the login goes
// to the scheme's port: any other server there, even one a system root
// vouches for, is refused within the handshake, before the login is sent.
int verifyWithAcceptedKey(X509_STORE_CTX* store, void* arg) {
  auto* refusal = static_cast<TlsRefusal*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr || EVP_PKEY_eq(X509_get0_pubkey(leaf), X509_get0_pubkey(refusal->accepted)) != 1) {
    refusal->otherKey = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return X509_verify_cert(store);
}

// Trust = the system's roots plus the certificate the operator accepted. The
// accepted certificate is a trust anchor on its own (partial chain), so a
// broker whose leaf was issued by a company CA unknown to the system is
// trusted once that leaf is accepted. Validity and host name are checked.
Status configureTls(amqp_socket_t* socket, const std::string& host, X509* accepted, TlsRefusal* refusal) {
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  if (ctx == nullptr) return fail("no TLS context");
  SSL_CTX_set_default_verify_paths(ctx);  // without them the store holds only the accepted certificate
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (X509_STORE_add_cert(store, accepted) != 1) return fail("can't trust the accepted certificate");
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);

  // The library's own host check compares an address with DNS names only;
  // the verifier checks names and addresses alike.
  bool address = net::isIpAddress(host);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int named = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (named != 1) return fail(fmt::format("can't verify the host name {}", goQuote(host)));

  SSL_CTX_set_app_data(ctx, refusal);
  refusal->accepted = accepted;
  SSL_CTX_set_cert_verify_callback(ctx, verifyWithAcceptedKey, refusal);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, recordRefusal);
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, address ? 0 : 1);
  return {};
}

// One broker connection with one channel; closed when it goes out of scope.
class Connection {
 public:
  Connection() : state_(amqp_new_connection()) {}
  ~Connection() {
    // Closing needs a live state_, so it comes before the destroy call. With a null state_, open()
    // has returned early and open_ is still false.
    close();
    if (state_ != nullptr) amqp_destroy_connection(state_);
  }
  // A copy would destroy the same library state twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Status open(const BrokerEndpoint& endpoint, const model::Amqp& a, const X509Ptr& cert) {
    if (state_ == nullptr) return fail("out of memory");
    amqp_socket_t* socket = cert ? amqp_ssl_socket_new(state_) : amqp_tcp_socket_new(state_);
    if (socket == nullptr) return fail("can't create a socket");
    if (cert) {
      if (auto configured = configureTls(socket, endpoint.host, cert.get(), &refusal_); !configured) {
        return configured;
      }
    }
    timeval connectLimit = toTimeval(endpoint.connectTimeout);
    int rc = amqp_socket_open_noblock(socket, endpoint.host.c_str(), endpoint.port, &connectLimit);
    if (rc != AMQP_STATUS_OK && refusal_.otherKey) {
      return fail(Error(fmt::format("The AMQP broker at {} does not show the key of the certificate accepted "
                                    "for it ({}): refused before the login",
                                    net::joinHostPort(endpoint.host, endpoint.port),
                                    net::certificateFingerprint(cert.get())))
                      .withKind(ErrorKind::Trust));
    }
    if (rc != AMQP_STATUS_OK) {
      return fail(fmt::format("dial {}:{}: {}", endpoint.host, endpoint.port, libraryError(rc)), kindOf(rc));
    }
    timeval rpcLimit = toTimeval(endpoint.rpcTimeout);
    amqp_set_handshake_timeout(state_, &rpcLimit);
    amqp_set_rpc_timeout(state_, &rpcLimit);
    std::string vhost = a.VHost.empty() ? "/" : a.VHost;
    auto login = amqp_login(state_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN,
                            a.Username.c_str(), a.Password.c_str());
    open_ = true;
    return check(login);
  }

  Status openChannel() {
    // The call's own result is not needed: success or failure is read from the reply, which must
    // be fetched before the next request replaces it.
    amqp_channel_open(state_, kChannel);
    return check(amqp_get_rpc_reply(state_));
  }

  Status declareQueue(const std::string& queue) {
    // Durable and not auto-deleted, so the queue outlasts both this short connection and a broker
    // restart. Declaring it again with the same properties succeeds; different ones make the
    // broker close the channel.
    amqp_queue_declare(state_, kChannel, bytesOf(queue), /*passive=*/0, /*durable=*/1, /*exclusive=*/0,
                       /*auto_delete=*/0, amqp_empty_table);
    return check(amqp_get_rpc_reply(state_));
  }

  Status bindQueue(const std::string& queue, const std::string& exchange, const std::string& routingKey) {
    amqp_queue_bind(state_, kChannel, bytesOf(queue), bytesOf(exchange), bytesOf(routingKey),
                    amqp_empty_table);
    return check(amqp_get_rpc_reply(state_));
  }

  // Ends the connection politely when it is still up; the channel ends with it.
  void close() {
    if (!open_) return;
    // Cleared first, so that a second call, such as the destructor's, does nothing.
    open_ = false;
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  }

 private:
  // A broker out of reach or silent may answer later; one that refuses the
  // login or the queue (ACCESS_REFUSED) wants other credentials.
  static ErrorKind kindOf(int libraryCode) {
    switch (libraryCode) {
      case AMQP_STATUS_SOCKET_ERROR:
      case AMQP_STATUS_TIMEOUT:
      case AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED:
      case AMQP_STATUS_CONNECTION_CLOSED:
      case AMQP_STATUS_HEARTBEAT_TIMEOUT:
        return ErrorKind::Temporary;
      default:
        return ErrorKind::Other;
    }
  }
  // Sorts the broker's own codes: 403 (access refused) becomes Auth, 320 (connection forced) and
  // 541 (internal error) become Temporary, and the rest, such as 404 for an unknown exchange,
  // become Other.
  static ErrorKind kindOfReplyCode(int replyCode) {
    if (replyCode == AMQP_ACCESS_REFUSED) return ErrorKind::Auth;
    if (replyCode == AMQP_CONNECTION_FORCED || replyCode == AMQP_INTERNAL_ERROR) return ErrorKind::Temporary;
    return ErrorKind::Other;
  }

  std::string libraryError(int code) const {
    std::string text = amqp_error_string2(code);
    // refusal_ stays empty without TLS or when the certificate was accepted, and then the
    // library's text stands alone.
    if (!refusal_.reason.empty()) text += ": " + refusal_.reason;
    return text;
  }

  Status check(const amqp_rpc_reply_t& reply) {
    switch (reply.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return {};
      case AMQP_RESPONSE_NONE:
        open_ = false;
        return fail("missing reply from the broker");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        // The socket is in an unknown state (timed out, reset): don't wait on it again.
        open_ = false;
        return fail(libraryError(reply.library_error), kindOf(reply.library_error));
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        break;
    }
    // The broker is closing the whole connection. The protocol wants a close-ok on channel 0,
    // after which open_ is cleared because no close of our own may follow.
    if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* closed = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      open_ = false;
      return fail(
          fmt::format("Exception ({}) Reason: {}", closed->reply_code, goQuote(textOf(closed->reply_text))),
          kindOfReplyCode(closed->reply_code));
    }
    // Only the channel is gone, for instance after a refused declaration. open_ stays true, so the
    // destructor still closes the connection properly.
    if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* closed = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
      amqp_channel_close_ok_t ok{};
      amqp_send_method(state_, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      return fail(
          fmt::format("Exception ({}) Reason: {}", closed->reply_code, goQuote(textOf(closed->reply_text))),
          kindOfReplyCode(closed->reply_code));
    }
    return fail(fmt::format("unexpected method {:#x} from the broker", reply.reply.id));
  }

  amqp_connection_state_t state_;
  bool open_ = false;
  TlsRefusal refusal_;
};

}  // namespace

std::string BuildAMQPUrl(const model::Amqp& a, bool ssl) {
  return fmt::format("{}://{}:{}@{}/", ssl ? "amqps" : "amqp", a.Username, a.Password, a.Host);
}

BrokerEndpoint brokerEndpoint(const model::Amqp& a, bool ssl) {
  BrokerEndpoint endpoint;
  endpoint.host = net::bareHost(a.Host);
  endpoint.port = ssl ? 5671 : 5672;
  return endpoint;
}

Status DeclareAMQP(const model::Amqp& a, const X509Ptr& cert) {
  // The certificate decides both the port and the transport, so the two always agree on this path.
  return declareAMQPAt(a, cert, brokerEndpoint(a, cert != nullptr));
}

Status declareAMQPAt(const model::Amqp& a, const X509Ptr& cert, const BrokerEndpoint& endpoint) {
  Connection connection;
  if (auto opened = connection.open(endpoint, a, cert); !opened) {
    log::error("DeclareAMQP.Dial", {{"error", opened.error()}});
    // Another server than the accepted one: no table of settings to check,
    // the one line says what happened.
    if (opened.error().kind() == ErrorKind::Trust) return opened;
    std::ostringstream table;
    if (auto printed = a.Print("fingerprints_sha_256, xpass", table); !printed) {
      log::error("Failed to print amqp", {{"error", printed.error()}});
    }
    return fail(Error(
        fmt::format("Can't connect to AMQP with the following:\n{}Please ensure the AMQP password is given "
                    "and correct.\n",
                    table.str()),
        opened.error()));
  }
  if (auto channel = connection.openChannel(); !channel) {
    log::error("DeclareAMQP.Channel", {{"error", channel.error()}});
    return channel;
  }
  if (auto declared = connection.declareQueue(a.Queue); !declared) {
    log::error("DeclareAMQP.QueueDeclare", {{"error", declared.error()}});
    return declared;
  }
  log::info("DeclareAMQP", {{"Successfully declared the queue", a.Queue}});
  if (auto bound = connection.bindQueue(a.Queue, a.Exchange, a.RoutingKey); !bound) {
    log::error("DeclareAMQP.QueueBind", {{"error", bound.error()}});
    return bound;
  }
  log::info("DeclareAMQP", {{"Successfully bound",
                             fmt::format("the queue : '{}' to exchange: '{}' with routingkey: '{}' @ '{}'",
                                         a.Queue, a.Exchange, a.RoutingKey, a.VHost)}});
  return {};
}

}  // namespace kiv::amqp
