#include "net/certificate.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/dial.hpp"
#include "net/tls_handshake.hpp"
#include "util/goquote.hpp"
#include "util/sigpipe_block.hpp"
#include "util/text.hpp"

namespace kiv::net {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// A whole decimal number: an optional sign and digits, nothing else.
Result<int> parseDecimal(const std::string& text) {
  // The sign is taken off first because from_chars does not accept "+". The digits are checked as
  // well, since from_chars would stop at the first other character and read "443a" as 443.
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(fmt::format("parsing {}: invalid syntax", goQuote(text)));
  }
  int value = 0;
  // "+443" gives 443 and "-1" gives -1, while "99999999999" does not fit an int and is out of
  // range.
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

}  // namespace

Result<HostPort> GetHostPortForSSL(const std::string& urlStr) {
  if (auto parsed = parseUrl(urlStr); !parsed) return fail(parsed.error());
  std::string text(trim(toLowerAscii(urlStr)));
  if (!text.starts_with("https://")) return fail("Invalid url. It should start with 'https://'");
  // The authority as the session's URL parser reads it: it ends at the path,
  // query or fragment, and user information before an "@" names no host.
  std::string authority = text.substr(text.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  auto split = splitHostPort(authority);
  if (!split) return fail(split.error());
  if (!split->hasPort) return HostPort{split->host, 443};
  auto port = parseDecimal(split->port);
  if (!port) return fail(port.error());
  return HostPort{split->host, *port};
}

Result<X509Ptr> GetCertificate(const std::string& host, int port) {
  return getCertificateWithin(host, port, DialLimits{});
}

Result<X509Ptr> getCertificateWithin(const std::string& host, int port, const DialLimits& limits) {
  std::string address = joinHostPort(host, port);
  // OpenSSL writes to the socket with plain write(): a server that closed its
  // end would otherwise raise SIGPIPE and end the process.
  SigpipeBlock noSigpipe;
  auto connection = dial(host, port, address, DialClock::now() + limits.connect, limits.likeTheSession);
  if (!connection) return fail(connection.error());
  auto cert = peerCertificateUnverified(connection->fd, host, address, DialClock::now() + limits.handshake);
  if (!cert) return fail(cert.error());
  if (*cert == nullptr) {
    log::error("GetCertificate", {{"host", host}, {"port", port}, {"error", NotFoundCertificate}});
    return fail(NotFoundCertificate);
  }
  return std::move(*cert);
}

Result<model::CertificateInfo> buildCertificateInfo(const std::string& host, int port) {
  return describeCertificateWithin(host, port, DialLimits{});
}

Result<model::CertificateInfo> describeCertificateWithin(const std::string& host, int port,
                                                         const DialLimits& limits) {
  auto cert = getCertificateWithin(host, port, limits);
  if (!cert) return fail(cert.error());
  return describeCertificate(*cert);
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
  return buildCertificateInfo(bareHost(amqp.Host), *port);
}

}  // namespace kiv::net
