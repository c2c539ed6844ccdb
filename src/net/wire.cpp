#include "net/wire.hpp"

#include <strings.h>

#include <cctype>

#include <fmt/format.h>

#include "net/url.hpp"

namespace kiv::net {
namespace {

// Header names that the framing owns; a caller's copy would contradict it.
bool framingHeader(std::string_view name) {
  return sameHeaderName(name, "Host") || sameHeaderName(name, "Content-Length") ||
         sameHeaderName(name, "Transfer-Encoding");
}

bool bodyMethod(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

void appendHeaders(std::string& out, const std::vector<Header>& headers, bool canonical = false) {
  for (const Header& header : headers) {
    out +=
        fmt::format("{}: {}\r\n", canonical ? canonicalHeaderName(header.name) : header.name, header.value);
  }
  out += "\r\n";
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

bool sameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string defaultUserAgent() { return "kiv/" KIV_VERSION; }

std::vector<Header> outgoingHeaders(const Request& request) {
  std::vector<Header> headers;
  if (auto url = parseUrl(request.url)) headers.push_back({"Host", hostHeader(*url)});
  if (!request.header("User-Agent")) headers.push_back({"User-Agent", defaultUserAgent()});
  if (request.bodyFile) {
    headers.push_back({"Transfer-Encoding", "chunked"});
  } else if (!request.body.empty() || bodyMethod(request.method)) {
    headers.push_back({"Content-Length", std::to_string(request.body.size())});
  }
  for (const Header& header : request.headers) {
    if (!framingHeader(header.name)) headers.push_back(header);
  }
  if (!request.header("Accept-Encoding")) headers.push_back({"Accept-Encoding", "gzip"});
  return headers;
}

std::string requestHead(const Request& request) {
  auto url = parseUrl(request.url);
  std::string out =
      fmt::format("{} {} HTTP/1.1\r\n", request.method, url ? requestTarget(*url) : request.url);
  appendHeaders(out, outgoingHeaders(request));
  return out;
}

std::string responseHead(const Response& response) {
  std::string out = fmt::format("{} {}\r\n", response.protocol, response.statusText());
  // Servers may spell names in any case (HTTP/2 requires lower case); the
  // masking pattern knows only the canonical spelling.
  appendHeaders(out, response.headers, /*canonical=*/true);
  return out;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace kiv::net
