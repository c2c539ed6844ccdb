#include "mgmt/service_call.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kiv::mgmt {

Result<net::Response> sendJson(std::string method, std::string url, std::vector<net::Header> extraHeaders,
                               std::string body) {
  auto client = net::newClientWithTrustCert(nullptr);
  if (!client) return fail(client.error());
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.setHeader("Content-Type", "application/json");
  for (auto& header : extraHeaders) request.setHeader(header.name, std::move(header.value));
  return (*client)->send(request);
}

Result<std::string> readBody(const net::Response& response) {
  if (response.bodyReadFailed) {
    return fail(response.bodyError.empty() ? "failed to read the response body" : response.bodyError);
  }
  return response.body;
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
