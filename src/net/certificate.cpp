#include "net/certificate.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/curl_option_setter.hpp"
#include "net/proxy_environment.hpp"
#include "net/transport_error_kind.hpp"
#include "util/errno_error.hpp"
#include "util/fd.hpp"
#include "util/goquote.hpp"
#include "util/sha256.hpp"
#include "util/sigpipe_block.hpp"
#include "util/text.hpp"

namespace kiv::net {
namespace {

using Clock = std::chrono::steady_clock;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Milliseconds left until `deadline`, never negative.
int remainingMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

// Waits for `events` on `fd`; false when the deadline passed first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, remainingMillis(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the real error
  }
}

Result<Fd> connectOne(const addrinfo& info, Clock::time_point deadline) {
  Fd socket(::socket(info.ai_family, info.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, info.ai_protocol));
  if (!socket) return fail(errnoError("socket"));
  if (::connect(socket.get(), info.ai_addr, info.ai_addrlen) == 0) return socket;
  if (errno != EINPROGRESS) return fail(errnoError("connect"));
  if (!waitFor(socket.get(), POLLOUT, deadline)) return fail("i/o timeout", ErrorKind::Temporary);
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return fail(errnoError("connect", error));
  return socket;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A connection for the handshake: a socket of our own, or a tunnel that
// libcurl opened through a proxy and keeps owning.
struct Connection {
  Fd socket;
  CurlHandle tunnel{nullptr, curl_easy_cleanup};
  int fd = -1;
};

// A TCP connection to the first address of `host` that answers in time.
Result<Fd> dialTcp(const std::string& host, int port, const std::string& address,
                   Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fail(fmt::format("dial tcp: lookup {}: {}", host, ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  Error last("no address");
  for (addrinfo* info = found; info != nullptr; info = info->ai_next) {
    auto socket = connectOne(*info, deadline);
    if (socket) return std::move(*socket);
    last = socket.error();
    if (Clock::now() >= deadline) break;
  }
  return fail(Error(fmt::format("dial tcp {}: {}", address, last.message()), last));
}

// The way the session's transport goes to an https URL: through the proxy of
// the environment, with the same no-proxy list, as a CONNECT tunnel (libcurl
// decides, so the rules are the same ones); directly when it would go so.
Result<Connection> dial(const std::string& host, int port, const std::string& address,
                        Clock::time_point deadline, bool likeTheSession) {
  Connection connection;
  std::string proxy = likeTheSession ? httpsProxyFromEnvironment() : "";
  if (proxy.empty()) {
    auto socket = dialTcp(host, port, address, deadline);
    if (!socket) return fail(socket.error());
    connection.fd = socket->get();
    connection.socket = std::move(*socket);
    return connection;
  }
  connection.tunnel.reset(curl_easy_init());
  CURL* h = connection.tunnel.get();
  if (h == nullptr) return fail(fmt::format("dial tcp {}: out of memory", address));
  char errorText[CURL_ERROR_SIZE] = {};
  std::string url = fmt::format("http://{}:{}/", host, port);
  std::string noProxy = noProxyList();
  OptionSetter set(h);
  set(CURLOPT_ERRORBUFFER, errorText);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, noProxy.c_str());
  set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  set(CURLOPT_CONNECT_ONLY, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, remainingMillis(deadline)));
  if (auto allSet = set.status(); !allSet)
    return fail(fmt::format("dial tcp {}: {}", address, allSet.error().message()));
  if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return fail(
        fmt::format("dial tcp {}: {}", address, errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)),
        transportErrorKind(rc));
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) {
    return fail(fmt::format("dial tcp {}: no connection", address));
  }
  connection.fd = fd;
  return connection;
}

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

Status handshake(SSL* ssl, int fd, const std::string& address, Clock::time_point deadline) {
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

// A whole decimal number: an optional sign and digits, nothing else.
Result<int> parseDecimal(const std::string& text) {
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(fmt::format("parsing {}: invalid syntax", goQuote(text)));
  }
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc()) return fail(fmt::format("parsing {}: value out of range", goQuote(text)));
  return negative ? -value : value;
}

// A URL with an authority must parse as one; anything else is a reference
// that the scheme test turns away.
Status parseUrl(const std::string& urlStr) {
  if (holdsControlCharacter(urlStr))
    return fail(fmt::format("parse {}: net/url: invalid control character in URL", goQuote(urlStr)));
  if (urlStr.find("://") == std::string::npos) return {};
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url) return fail("parse: out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, urlStr.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(fmt::format("parse {}: {}", goQuote(urlStr), curl_url_strerror(rc)));
  return {};
}

// The texts of every subject entry of one kind, in order.
std::vector<std::string> subjectValues(X509_NAME* name, int nid) {
  std::vector<std::string> values;
  for (int index = X509_NAME_get_index_by_NID(name, nid, -1); index >= 0;
       index = X509_NAME_get_index_by_NID(name, nid, index)) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) continue;
    // As the certificate says; the table that shows it escapes control characters.
    values.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
  }
  return values;
}

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& value : values) out += (out.empty() ? "" : ",") + value;
  return out;
}

}  // namespace

bool isIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

Result<HostPort> GetHostPortForSSL(const std::string& urlStr) {
  if (auto parsed = parseUrl(urlStr); !parsed) return fail(parsed.error());
  std::string text(trim(toLowerAscii(urlStr)));
  if (!text.starts_with("https://")) return fail("Invalid url. It should start with 'https://'");
  std::string rest = text.substr(text.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  auto colon = rest.find(':');
  if (colon == std::string::npos) return HostPort{rest, 443};
  std::string portText = rest.substr(colon + 1);
  portText = portText.substr(0, portText.find(':'));
  auto port = parseDecimal(portText);
  if (!port) return fail(port.error());
  return HostPort{rest.substr(0, colon), *port};
}

Result<X509Ptr> GetCertificate(const std::string& host, int port) {
  return getCertificateWithin(host, port, DialLimits{});
}

Result<X509Ptr> getCertificateWithin(const std::string& host, int port, const DialLimits& limits) {
  std::string address = fmt::format("{}:{}", host, port);
  // OpenSSL writes to the socket with plain write(): a server that closed its
  // end would otherwise raise SIGPIPE and end the process.
  SigpipeBlock noSigpipe;
  auto socket = dial(host, port, address, Clock::now() + limits.connect, limits.likeTheSession);
  if (!socket) return fail(socket.error());

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(fmt::format("tls handshake with {}: {}", address, openSslReason(SSL_ERROR_SSL)));
  // Nothing is sent over this connection and the certificate is only shown,
  // so weak or outdated servers must still hand it over.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_security_level(ctx.get(), 0);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket->fd) != 1) {
    return fail(fmt::format("tls handshake with {}: {}", address, openSslReason(SSL_ERROR_SSL)));
  }
  if (!isIpAddress(host)) {
    // SSL_set_tlsext_host_name without its C cast.
    SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(host.c_str()));
  }
  if (auto done = handshake(ssl.get(), socket->fd, address, Clock::now() + limits.handshake); !done) {
    return fail(done.error());
  }
  X509* cert = SSL_get1_peer_certificate(ssl.get());
  SSL_shutdown(ssl.get());
  if (cert == nullptr) {
    log::error("GetCertificate", {{"host", host}, {"port", port}, {"error", NotFoundCertificate}});
    return fail(NotFoundCertificate);
  }
  return adoptX509(cert);
}

std::string certificateFingerprint(X509* cert) {
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  if (length < 0) return {};
  std::string text =
      sha256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(length)), ":");
  OPENSSL_free(der);
  return text;
}

std::string certificateTimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return {};
  // A generalized time may carry a fraction of the second; shown only when not zero.
  std::string fraction;
  if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME) {
    std::string_view raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                         static_cast<size_t>(ASN1_STRING_length(time)));
    if (auto dot = raw.find('.'); dot != std::string_view::npos) {
      auto end = raw.find_first_not_of("0123456789", dot + 1);
      std::string digits(raw.substr(dot + 1, end == std::string_view::npos ? end : end - dot - 1));
      digits.erase(digits.find_last_not_of('0') + 1);
      if (!digits.empty()) fraction = "." + digits;
    }
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

Result<model::CertificateInfo> buildCertificateInfo(const std::string& host, int port) {
  return describeCertificateWithin(host, port, DialLimits{});
}

Result<model::CertificateInfo> describeCertificateWithin(const std::string& host, int port,
                                                         const DialLimits& limits) {
  auto cert = getCertificateWithin(host, port, limits);
  if (!cert) return fail(cert.error());
  X509* x509 = cert->get();
  X509_NAME* subject = X509_get_subject_name(x509);
  model::CertificateInfo info;
  auto commonNames = subjectValues(subject, NID_commonName);
  if (!commonNames.empty()) info.CommonName = commonNames.back();
  info.OrgUnit = joined(subjectValues(subject, NID_organizationalUnitName));
  info.Org = joined(subjectValues(subject, NID_organizationName));
  info.Locality = joined(subjectValues(subject, NID_localityName));
  info.Province = joined(subjectValues(subject, NID_stateOrProvinceName));
  info.Country = joined(subjectValues(subject, NID_countryName));
  info.NotBefore = certificateTimeText(X509_get0_notBefore(x509));
  info.NotAfter = certificateTimeText(X509_get0_notAfter(x509));
  info.FingerPrints = certificateFingerprint(x509);
  info.X509Cert = *cert;
  return info;
}

Result<model::CertificateInfo> RequestCertificate(const std::string& url) {
  auto hostPort = GetHostPortForSSL(url);
  if (!hostPort) return fail(hostPort.error());
  // The certificate the operator approves is fetched the way the session will connect.
  return describeCertificateWithin(hostPort->host, hostPort->port, DialLimits{.likeTheSession = true});
}

Result<model::CertificateInfo> RequestAMQPCertificate(const model::Amqp& amqp) {
  auto port = parseDecimal(amqp.Port);
  if (!port) return fail(port.error());
  return buildCertificateInfo(amqp.Host, *port);
}

}  // namespace kiv::net
