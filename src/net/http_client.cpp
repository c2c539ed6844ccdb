#include <fmt/format.h>

#include <utility>

#include "net/auth_transport.hpp"
#include "net/curl_transport.hpp"
#include "net/http.hpp"
#include "net/tracing_transport.hpp"
#include "net/url.hpp"
#include "net/wire.hpp"
#include "util/goquote.hpp"
#include "util/text.hpp"

namespace kiv::net {
namespace {

constexpr std::int64_t kDumpSizeLimit = 1048576;

// Headers that carry credentials: they never follow a redirect to another origin.
bool credentialHeader(std::string_view name) {
  for (std::string_view secret : {"Authorization", "Proxy-Authorization", "Cookie", "X-Ostrel-Authorization",
                                  "X-Tarsel-Ostrel-Access-Token"}) {
    if (equalsIgnoreCase(name, secret)) return true;
  }
  return false;
}

// "Post", as the operation of an error text.
std::string operationName(std::string_view method) {
  // Lowering everything before raising the first letter turns "POST" into "Post"; an empty method
  // stays empty.
  std::string op = toLowerAscii(method);
  if (!op.empty()) op[0] = toUpperAscii(op[0]);
  return op;
}

Error requestError(std::string_view method, std::string_view url, const Error& cause) {
  return wrapError(fmt::format("{} {}: ", operationName(method), goQuote(url)), cause);
}

// Other 3xx replies, such as 304, count as final and go back to the caller.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request that follows `response` to `target`. 301, 302 and 303 turn any
// method but GET and HEAD into a GET without body; 307 and 308 repeat the
// request as it was, but never to another origin, where the body (a password,
// say) does not belong. Headers are those of the first request. No redirect
// leaves https.
Result<Request> redirected(const Request& first, const Request& previous, int status, std::string target) {
  if (leavesHttps(previous.url, target)) {
    return fail(fmt::format("refusing a redirect from https to {}", goQuote(target)));
  }
  Request next;
  next.url = std::move(target);
  next.headers = first.headers;
  next.method = previous.method;
  next.budget = previous.budget;
  next.redirectedElsewhere = originOf(next.url) != originOf(first.url);
  if (status == 307 || status == 308) {
    if (next.redirectedElsewhere && (!previous.body.empty() || previous.bodyFile)) {
      return fail(
          fmt::format("refusing to send the request body again to another origin {}", goQuote(next.url)));
    }
    next.body = previous.body;
    next.bodyFile = previous.bodyFile;
  } else {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    std::erase_if(next.headers, [](const Header& h) { return equalsIgnoreCase(h.name, "Content-Type"); });
  }
  if (next.redirectedElsewhere) {
    std::erase_if(next.headers, [](const Header& h) { return credentialHeader(h.name); });
  }
  return next;
}

}  // namespace

void Request::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<PeerText> Response::header(std::string_view name) const {
  for (const ReplyHeader& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

PeerText Response::statusText() const {
  std::string phrase = reason.empty() ? reasonPhrase(status) : reason.bytes();
  return PeerText(phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase));
}

Result<Response> HttpClient::send(const Request& request) {
  Request current = request;
  for (int redirects = 0;; ++redirects) {
    auto response = transport_->roundTrip(current);
    if (!response) return fail(requestError(current.method, current.url, response.error()));
    response->url = current.url;
    response->budget = current.budget;
    std::optional<PeerText> location = response->header("Location");
    if (!isRedirect(response->status) || !location || location->empty()) return response;
    if (redirects == kMaxRedirects) {
      // goQuote escapes the peer's URL.
      return fail(requestError(current.method, location->bytes(),
                               Error(fmt::format("stopped after {} redirects", kMaxRedirects))));
    }
    auto target = resolveReference(current.url, location->bytes());
    if (!target) {
      return fail(
          requestError(current.method, current.url,
                       Error(fmt::format("failed to parse Location header {}", goQuote(location->bytes())))));
    }
    auto next = redirected(request, current, response->status, std::move(*target));
    if (!next) return fail(requestError(current.method, current.url, next.error()));
    current = std::move(*next);
  }
}

Result<std::shared_ptr<HttpClient>> newClientWithTrustCert(const X509Ptr& cert) {
  return newClientWithTrustCert(cert, CurlTransportOptions{});
}

Result<std::shared_ptr<HttpClient>> newClientWithTrustCert(const X509Ptr& cert,
                                                           const CurlTransportOptions& options) {
  auto transport = CurlTransport::create(cert, options);
  if (!transport) return fail(transport.error());
  auto tracing = newTracingTransport(*transport, kDumpSizeLimit);
  if (!tracing) return fail(tracing.error());
  return std::make_shared<HttpClient>(*tracing);
}

Result<std::shared_ptr<HttpClient>> newDrovikClientWithTrustCert(const X509Ptr& cert,
                                                                 const std::string& accessToken) {
  auto client = newClientWithTrustCert(cert);
  if (!client) return fail(client.error());
  return newDrovikClientOver(**client, accessToken);
}

Result<std::shared_ptr<HttpClient>> newDrovikClientOver(const HttpClient& base,
                                                        const std::string& accessToken) {
  // Tracing lies beneath the new layer, so it sees requests as that layer passes them on. Both
  // clients now share one transport, which only one thread may use at a time.
  auto auth = newAuthTransport(base.transport(), accessToken);
  if (!auth) return fail(auth.error());
  return std::make_shared<HttpClient>(*auth);
}

}  // namespace kiv::net
