#include "mgmt/service_call.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "net/curl_transport.hpp"
#include "net/url.hpp"

namespace kiv::mgmt {
namespace {

// libcurl answers "localhost" by itself with both 127.0.0.1 and ::1 and tries
// the other when one refuses; a port on the other may belong to any local
// account, which would then receive the bearer token. The service is reached
// on the IPv4 address the system's host table gives, and nowhere else. The
// URL and the Host header keep the name. Empty for a URL that does not parse
// (sending it fails then).
Result<std::string> hostTableAddress(const std::string& url) {
  auto parts = net::parseUrl(url);
  if (!parts) return std::string();
  std::string port = parts->port.empty() ? (parts->scheme == "https" ? "443" : "80") : parts->port;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(parts->host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(fmt::format("lookup {}: {}", parts->host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
    return fail(fmt::format("lookup {}: no IPv4 address", parts->host));
  }
  return fmt::format("{}:{}:{}", parts->host, port, text);
}

}  // namespace

Result<net::Response> sendJson(std::string method, std::string url, ReplyBudget budget,
                               std::vector<net::Header> extraHeaders, std::string body) {
  net::CurlTransportOptions options;
  auto pinned = hostTableAddress(url);
  if (!pinned) return fail(pinned.error());
  if (!pinned->empty()) options.resolve.push_back(*pinned);
  auto client = net::newClientWithTrustCert(nullptr, options);
  if (!client) return fail(client.error());
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.budget = budget;
  request.setHeader("Content-Type", "application/json");
  for (auto& header : extraHeaders) request.setHeader(header.name, std::move(header.value));
  return (*client)->send(request);
}

Result<PeerDocument> readBody(const net::Response& response) {
  if (response.bodyReadFailed) {
    return fail(response.bodyError.empty() ? "failed to read the response body" : response.bodyError);
  }
  return response.document();
}

std::string escapePathSegment(std::string_view text) {
  const bool onlyDots = !text.empty() && std::ranges::all_of(text, [](char c) { return c == '.'; });
  std::string out;
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool kept = alnum || c == '-' || c == '_' || c == '~' || (c == '.' && !onlyDots);
    if (kept)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace kiv::mgmt
