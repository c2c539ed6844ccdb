#include "drovik/request.hpp"

#include <fmt/format.h>

#include <cctype>

#include "log/log.hpp"
#include "net/url.hpp"
#include "util/goquote.hpp"

namespace kiv::drovik {

Result<net::Request> newRequest(std::string method, std::string url, std::vector<net::Header> headers,
                                std::string body) {
  if (!net::parseUrl(url)) return fail(fmt::format("parse {}: invalid URL", goQuote(url)));
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  for (net::Header& header : headers) request.setHeader(header.name, std::move(header.value));
  request.body = std::move(body);
  return request;
}

Result<net::Request> withBudget(Result<net::Request> request, ReplyBudget budget) {
  if (request) request->budget = budget;
  return request;
}

std::string queryEscape(std::string_view text) {
  std::string out;
  // Works on bytes, unsigned so that isalnum gets a valid argument and the hex has two digits: "a
  // b&c" becomes "a+b%26c".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Status checkReplyURL(const DrovikSession& session, const std::string& url) {
  if (!net::leavesHttps(session.URL, url)) return {};
  return fail(fmt::format("refusing the URL {} from Drovik's reply: it does not use https", goQuote(url)));
}

// Success means that a reply arrived, whatever its status; callers judge the status themselves.
// `where` defaults to the call site, so the error record points to the caller.
Result<net::Response> send(const DrovikSession& session, const Result<net::Request>& request,
                           std::string_view failureRecord, std::source_location where) {
  if (!request) return fail(request.error());
  if (!session.GetClient()) return fail("the Drovik session has no HTTP client");
  auto response = session.GetClient()->send(*request);
  if (!response && !failureRecord.empty()) log::error(failureRecord, {{"error", response.error()}}, where);
  return response;
}

}  // namespace kiv::drovik
