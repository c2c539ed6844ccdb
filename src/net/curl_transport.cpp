#include "net/curl_transport.hpp"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "net/curl_option_setter.hpp"
#include "net/wire.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace kiv::net {
namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// What one transfer collects while libcurl runs.
struct Transfer {
  Response response;
  bool headersDone = false;
  CURL* handle = nullptr;
  std::uint64_t received = 0;  // header and body bytes
  std::uint64_t maxReplyBytes = 0;
  bool tooLarge = false;
  X509* trustCert = nullptr;
  // Connecting: libcurl's connect limit covers TCP and TLS together, so each
  // has its own here. The handshake begins when libcurl sets up TLS.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> handshakeStarted;
  bool connectTimedOut = false;
  bool handshakeTimedOut = false;
  // The low-speed rule: the size of the request body, the reply's header
  // bytes so far, and the window being measured.
  ExchangePolicy policy;
  curl_off_t bodySize = 0;
  std::uint64_t headerBytes = 0;
  std::optional<std::chrono::steady_clock::time_point> windowStarted;
  curl_off_t movedAtWindowStart = 0;
  bool tooSlow = false;
  // The whole exchange; its share for the body is added once its size is known.
  std::chrono::milliseconds overallLimit{0};
  bool pastOverallLimit = false;
  // What the connection's socket has received since the request went out:
  // libcurl shows the reply only line by line, so a peer that trickles inside
  // its status line would otherwise look like one that has not begun.
  const std::vector<int>* sockets = nullptr;  // the handle's open sockets
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::optional<std::uint64_t> socketBaseline;
  bool socketUncounted = false;  // the kernel cannot tell: header lines and body only
  curl_off_t socketReceived = 0;
  curl_off_t receivedSeen = 0;
  std::optional<std::chrono::steady_clock::time_point> lastReceived;

  // False when `count` more bytes would pass the bound.
  bool take(size_t count) {
    received += count;
    tooLarge = received > maxReplyBytes;
    return !tooLarge;
  }
};

void append(HeaderList& list, const std::string& line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line.c_str()); grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }
}

// A header line's blanks, and its line break at the end.
std::string trimmed(std::string_view s) { return std::string(trim(s, " \t", " \t\r\n")); }

// "HTTP/1.1 404 Not Found", "HTTP/2 200".
void parseStatusLine(std::string_view line, Response& response) {
  std::string text = trimmed(line);
  size_t firstSpace = text.find(' ');
  std::string protocol = text.substr(0, firstSpace);
  response.protocol = protocol == "HTTP/2" ? "HTTP/2.0" : protocol == "HTTP/3" ? "HTTP/3.0" : protocol;
  response.status = firstSpace == std::string::npos ? 0 : std::atoi(text.c_str() + firstSpace + 1);
  size_t secondSpace = firstSpace == std::string::npos ? std::string::npos : text.find(' ', firstSpace + 1);
  response.reason = secondSpace == std::string::npos ? "" : text.substr(secondSpace + 1);
  response.headers.clear();
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->take(size * count)) return 0;
  transfer->headerBytes += size * count;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Interim (1xx) and proxy CONNECT replies come first; the last head wins.
    parseStatusLine(line, transfer->response);
    transfer->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer->headersDone = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.push_back({trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1))});
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->take(size * count)) return 0;
  transfer->response.body.append(data, size * count);
  return size * count;
}

// Ends a TCP connection or a TLS handshake that takes longer than its own
// limit, and an exchange that trickles.
bool connectingTooLong(Transfer& transfer) {
  auto now = std::chrono::steady_clock::now();
  if (transfer.handshakeStarted) {
    transfer.handshakeTimedOut = now - *transfer.handshakeStarted > transfer.policy.handshakeLimit;
  } else {
    transfer.connectTimedOut = now - transfer.started > transfer.policy.connectLimit;
  }
  return transfer.handshakeTimedOut || transfer.connectTimedOut;
}

// The port of a socket's own end or of its peer's; 0 when it has none.
int portOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, generic, &length) : ::getsockname(fd, generic, &length)) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// Every socket the handle opens is noted, so that an exchange can find its
// connection's among them (libcurl names it only once the exchange is over).
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<std::vector<int>*>(user)->push_back(fd);
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  std::erase(*static_cast<std::vector<int>*>(user), fd);
  return ::close(fd);
}

// The connection is made or taken from the cache: its socket is the one
// with these two ports.
int onPrerequest(void* user, char*, char*, int primaryPort, int localPort) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->socket = CURL_SOCKET_BAD;
  for (int fd : *transfer->sockets) {
    if (portOf(fd, false) == localPort && portOf(fd, true) == primaryPort) transfer->socket = fd;
  }
  return CURL_PREREQFUNC_OK;
}

// Bytes the kernel has received on the exchange's connection, TLS records,
// HTTP/2 frames and partial lines included; nothing where it cannot tell.
std::optional<std::uint64_t> socketBytesReceived(curl_socket_t socket) {
  if (socket == CURL_SOCKET_BAD) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

// What has come in since the request went out: the socket's count where the
// kernel keeps one, else the header lines and body libcurl has handed over.
curl_off_t receivedSinceRequest(Transfer& transfer, curl_off_t dlnow) {
  if (!transfer.socketUncounted) {
    std::optional<std::uint64_t> now = socketBytesReceived(transfer.socket);
    if (!transfer.socketBaseline) {
      transfer.socketBaseline = now;
      transfer.socketUncounted = !now;
    } else if (now && *now >= *transfer.socketBaseline) {
      transfer.socketReceived = static_cast<curl_off_t>(*now - *transfer.socketBaseline);
    }
  }
  if (transfer.socketUncounted) return dlnow + static_cast<curl_off_t>(transfer.headerBytes);
  return transfer.socketReceived;
}

// A server that thinks before it answers moves nothing and is left to the
// no-progress limit; bytes that do move, while the body goes out or from the
// reply's first byte on, must keep up the floor over every window.
bool tricklingTooSlowly(Transfer& transfer, curl_off_t dlnow, curl_off_t ulnow) {
  auto now = std::chrono::steady_clock::now();
  const curl_off_t received = receivedSinceRequest(transfer, dlnow);
  if (received > 0 && (!transfer.lastReceived || received > transfer.receivedSeen)) {
    transfer.lastReceived = now;
    transfer.receivedSeen = received;
  }
  const bool sending = ulnow < transfer.bodySize;
  const bool replying = received > 0 || transfer.headerBytes > 0;
  if (!sending && !replying) {
    transfer.windowStarted.reset();
    return false;
  }
  const curl_off_t moved = ulnow + received;
  if (!transfer.windowStarted) {
    transfer.windowStarted = now;
    transfer.movedAtWindowStart = moved;
    return false;
  }
  const auto window = transfer.policy.lowSpeedWindow;
  if (now - *transfer.windowStarted < window) return false;
  const auto floor = static_cast<curl_off_t>(transfer.policy.lowSpeedBytesPerSecond *
                                             static_cast<std::uint64_t>(window.count()));
  // Before its first header line, a server may send a few bytes and then
  // think (TLS session tickets, HTTP/2 settings): a window whose bytes all
  // came in its first half is a server that fell silent, not one that trickles.
  const bool fellSilent =
      !sending && transfer.headerBytes == 0 &&
      (!transfer.lastReceived || 2 * (*transfer.lastReceived - *transfer.windowStarted) < window);
  if (moved - transfer.movedAtWindowStart < floor && !fellSilent) {
    transfer.tooSlow = true;
    return true;
  }
  transfer.windowStarted = now;
  transfer.movedAtWindowStart = moved;
  return false;
}

// Called about once a second, more often while bytes move.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - transfer->started > transfer->overallLimit) {
    transfer->pastOverallLimit = true;
    return 1;
  }
  curl_off_t requestStarted = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_PRETRANSFER_TIME_T, &requestStarted);
  if (requestStarted == 0) return connectingTooLong(*transfer) ? 1 : 0;  // kept connections start at once
  return tricklingTooSlowly(*transfer, dlnow, ulnow) ? 1 : 0;
}

// A file body and how much of it has gone out in this exchange.
struct FileBodyReader {
  FileBody body;
  std::uint64_t sent = 0;
};

// Exactly the body's length, from its start: a file that ends sooner stops
// the exchange rather than send less than was announced.
size_t onReadFile(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<FileBodyReader*>(user);
  const std::uint64_t left = reader->body.length - reader->sent;
  if (left == 0) return 0;
  const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(left, size * count));
  ssize_t n = -1;
  do {
    n = ::pread(reader->body.fd, buffer, wanted, static_cast<off_t>(reader->sent));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return CURL_READFUNC_ABORT;
  reader->sent += static_cast<std::uint64_t>(n);
  return static_cast<size_t>(n);
}

// A new TLS connection is about to shake hands. Adds the accepted certificate
// to its roots and lets it anchor a chain by itself (it may be a leaf of an
// unknown CA).
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->handshakeStarted = std::chrono::steady_clock::now();
  if (transfer->trustCert == nullptr) return CURLE_OK;
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_STORE_add_cert(store, transfer->trustCert);  // a duplicate is harmless
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
  return CURLE_OK;
}

bool readable(const char* path) { return path != nullptr && *path != '\0' && ::access(path, R_OK) == 0; }

void initCurlOnce() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

// Everything libcurl points into during one exchange: it lives on the stack
// of roundTrip until curl_easy_perform has returned, and never moves.
struct Exchange {
  Exchange(CURL* handle, const CurlTransportOptions& options, X509* trustCert,
           const std::vector<int>& sockets) {
    transfer.handle = handle;
    transfer.sockets = &sockets;
    transfer.maxReplyBytes = options.maxReplyBytes;
    transfer.trustCert = trustCert;
    transfer.policy = options.exchange;
    transfer.overallLimit = options.exchange.overallLimitFor(0);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* handle() const { return transfer.handle; }

  Transfer transfer;
  char errorText[CURL_ERROR_SIZE] = {};
  HeaderList pinned{nullptr, curl_slist_free_all};
  HeaderList headers{nullptr, curl_slist_free_all};
  FileBodyReader bodyFile;
  bool offerGzip = false;
};

// Where and how to connect, the limits of the exchange and the callbacks
// that collect the reply.
void setConnection(OptionSetter& set, Exchange& exchange, const CurlTransportOptions& options,
                   std::vector<int>& sockets) {
  set(CURLOPT_ERRORBUFFER, exchange.errorText);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NOPROXY, noProxyList().c_str());  // libcurl keeps a copy of every string option
  // The sum, as a backstop to the two limits of onProgress.
  const ExchangePolicy& policy = options.exchange;
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((policy.connectLimit + policy.handshakeLimit).count()));
  // "Nothing moved": below one byte a second for the whole stall limit.
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(policy.stallLimit.count()));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, &exchange.transfer);
  set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &sockets);
  set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, &sockets);  // kept by each connection: it lives as long as the handle
  set(CURLOPT_PREREQFUNCTION, onPrerequest);
  set(CURLOPT_PREREQDATA, &exchange.transfer);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_MAXCONNECTS, 100L);
  set(CURLOPT_MAXAGE_CONN, 90L);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &exchange.transfer);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &exchange.transfer);
  for (const std::string& entry : options.resolve) append(exchange.pinned, entry);
  if (exchange.pinned) set(CURLOPT_RESOLVE, exchange.pinned.get());
}

// libcurl's pin of a certificate's public key: "sha256//" and the base64 of
// the SHA-256 of its DER SubjectPublicKeyInfo. Empty when it cannot be made.
std::string publicKeyPin(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  unsigned char* der = nullptr;
  const int length = key == nullptr ? -1 : i2d_PUBKEY(key, &der);
  if (length <= 0) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const bool hashed =
      EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed) return "";
  return "sha256//" + base64Encode(std::string_view(reinterpret_cast<const char*>(digest), digestLength));
}

void setTrustedRoots(OptionSetter& set, Exchange& exchange, const CurlTransportOptions& options,
                     bool trustsACertificate) {
  const char* defaultCa = nullptr;
  const char* defaultCaPath = nullptr;
  curl_easy_getinfo(exchange.handle(), CURLINFO_CAINFO, &defaultCa);
  curl_easy_getinfo(exchange.handle(), CURLINFO_CAPATH, &defaultCaPath);
  if (options.caFile) {
    set(CURLOPT_CAINFO, options.caFile->c_str());
    set(CURLOPT_CAPATH, nullptr);
  }
  if (trustsACertificate) {
    bool rootsReadable =
        options.caFile ? readable(options.caFile->c_str()) : readable(defaultCa) || readable(defaultCaPath);
    if (!rootsReadable) {
      set(CURLOPT_CAINFO, nullptr);
      set(CURLOPT_CAPATH, nullptr);
    }
    // A fresh store per connection: the certificate is added to this client's roots only.
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // A pin that cannot be made still pins: no key matches it.
    if (options.requireTrustedKey) {
      std::string pin = publicKeyPin(exchange.transfer.trustCert);
      set(CURLOPT_PINNEDPUBLICKEY, pin.empty() ? "sha256//unusable" : pin.c_str());
    }
  }
  set(CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  set(CURLOPT_SSL_CTX_DATA, &exchange.transfer);
}

// The URL, the method and the body, streamed from a file when it is one.
void setMethodAndBody(OptionSetter& set, Exchange& exchange, const Request& request) {
  set(CURLOPT_URL, request.url.c_str());
  if (request.bodyFile) {
    exchange.bodyFile = FileBodyReader{*request.bodyFile, 0};
    exchange.transfer.bodySize = static_cast<curl_off_t>(request.bodyFile->length);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, onReadFile);
    set(CURLOPT_READDATA, &exchange.bodyFile);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
             request.method == "PATCH") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.data());  // not copied: the request outlives the exchange
    exchange.transfer.bodySize = static_cast<curl_off_t>(request.body.size());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// Exactly the headers the trace shows; libcurl's own extras are switched off.
void setHeaders(OptionSetter& set, Exchange& exchange, const Request& request) {
  exchange.offerGzip = !request.header("Accept-Encoding");
  auto add = [&](const std::string& line) { append(exchange.headers, line); };
  for (const Header& header : outgoingHeaders(request)) {
    // Offered through CURLOPT_ACCEPT_ENCODING, so that libcurl decodes the reply.
    if (exchange.offerGzip && equalsIgnoreCase(header.name, "Accept-Encoding")) continue;
    // libcurl chunks a body of unknown size itself on HTTP/1.1 and must not
    // send this header on HTTP/2, where it is forbidden.
    if (equalsIgnoreCase(header.name, "Transfer-Encoding")) continue;
    add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!request.header("Accept")) add("Accept:");
  if (!request.header("Content-Type")) add("Content-Type:");
  add("Expect:");
  set(CURLOPT_HTTPHEADER, exchange.headers.get());
  if (exchange.offerGzip) set(CURLOPT_ACCEPT_ENCODING, "gzip");
}

// The reply, or why there is none: our own bounds first, whatever had arrived.
Result<Response> collectReply(CURLcode rc, Exchange& exchange, const CurlTransportOptions& options) {
  Transfer& transfer = exchange.transfer;
  if (transfer.tooLarge) {
    return fail(
        fmt::format("the reply is larger than {} MiB, the most that is read", options.maxReplyBytes >> 20));
  }
  const ExchangePolicy& policy = options.exchange;
  if (transfer.handshakeTimedOut) {
    return fail(
        fmt::format("TLS handshake timeout: no handshake within {} ms", policy.handshakeLimit.count()));
  }
  if (transfer.connectTimedOut) {
    return fail(fmt::format("connection timeout: not connected within {} ms", policy.connectLimit.count()));
  }
  // libcurl's own timeout is the same limit, as a backstop to onProgress.
  if (transfer.pastOverallLimit ||
      (rc == CURLE_OPERATION_TIMEDOUT &&
       std::string_view(exchange.errorText).starts_with("Operation timed out"))) {
    return fail(fmt::format("exchange too long: not done within {} s, given up",
                            std::chrono::ceil<std::chrono::seconds>(transfer.overallLimit).count()));
  }
  if (transfer.tooSlow) {
    return fail(fmt::format("transfer too slow: fewer than {} bytes a second over {} s, given up",
                            policy.lowSpeedBytesPerSecond, policy.lowSpeedWindow.count()));
  }
  // libcurl's text for its speed limit, which counts only whole lines and
  // body: "nothing moved", unless the socket still saw bytes in the second
  // half of the stall (the first may hold what came with the handshake).
  if (rc == CURLE_OPERATION_TIMEDOUT &&
      std::string_view(exchange.errorText).starts_with("Operation too slow")) {
    if (transfer.lastReceived &&
        2 * (std::chrono::steady_clock::now() - *transfer.lastReceived) < policy.stallLimit) {
      return fail(fmt::format("transfer too slow: fewer than 1 byte a second over {} s, given up",
                              policy.stallLimit.count()));
    }
    return fail(fmt::format("no byte moved for {} s, the server does not answer", policy.stallLimit.count()));
  }
  if (rc != CURLE_OK) {
    std::string message =
        exchange.errorText[0] != '\0' ? std::string(exchange.errorText) : curl_easy_strerror(rc);
    // The reply had begun: the caller gets it and learns that the body broke off.
    if (!transfer.headersDone || transfer.response.status == 0) return fail(message);
    transfer.response.bodyReadFailed = true;
    transfer.response.bodyError = message;
  }
  if (exchange.offerGzip && transfer.response.header("Content-Encoding")) {
    // The body was decoded: its coding and encoded length no longer describe it.
    std::erase_if(transfer.response.headers, [](const Header& header) {
      return equalsIgnoreCase(header.name, "Content-Encoding") ||
             equalsIgnoreCase(header.name, "Content-Length");
    });
  }
  return std::move(transfer.response);
}

}  // namespace

// Go's rule and the operator's expectation: loopback is reached directly
// even when a proxy is configured.
std::string noProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list = value;
      break;
    }
  }
  if (list == "*") return list;
  return list.empty() ? "localhost,127.0.0.0/8,::1" : list + ",localhost,127.0.0.0/8,::1";
}

std::string httpsProxyFromEnvironment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return "";
}

Result<std::shared_ptr<CurlTransport>> CurlTransport::create(X509Ptr trustCert,
                                                             CurlTransportOptions options) {
  initCurlOnce();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return fail("failed to create HTTP transport");
  return std::shared_ptr<CurlTransport>(new CurlTransport(handle, std::move(trustCert), std::move(options)));
}

CurlTransport::CurlTransport(CURL* handle, X509Ptr trustCert, CurlTransportOptions options)
    : handle_(handle), trustCert_(std::move(trustCert)), options_(std::move(options)) {}

CurlTransport::~CurlTransport() { curl_easy_cleanup(handle_); }

Result<Response> CurlTransport::roundTrip(const Request& request) {
  // Resetting keeps the handle's live connections and TLS sessions.
  curl_easy_reset(handle_);
  Exchange exchange(handle_, options_, trustCert_.get(), sockets_);
  OptionSetter set(handle_);
  setConnection(set, exchange, options_, sockets_);
  setTrustedRoots(set, exchange, options_, trustCert_ != nullptr);
  setMethodAndBody(set, exchange, request);
  exchange.transfer.overallLimit =
      options_.exchange.overallLimitFor(static_cast<std::uint64_t>(exchange.transfer.bodySize));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.transfer.overallLimit.count()));
  setHeaders(set, exchange, request);
  if (auto allSet = set.status(); !allSet) return fail(allSet.error());
  const CURLcode rc = curl_easy_perform(handle_);
  auto reply = collectReply(rc, exchange, options_);
  if (!reply) return fail(std::move(reply.error()).withKind(transportErrorKind(rc)));
  return reply;
}

ErrorKind transportErrorKind(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:  // our connect, handshake and low-speed limits
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::Temporary;
    default:
      return ErrorKind::Other;
  }
}

}  // namespace kiv::net
