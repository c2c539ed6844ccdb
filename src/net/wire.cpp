/*
 * Writes the text of HTTP heads and looks up reason phrases, keeping no state between calls. For a
 * request, outgoingHeaders alone decides which headers go out and in what order, and requestHead
 * prints that list under the request line. A response's headers are printed in the order it holds
 * them, with only the names respelled. Both heads end through appendHeaders, so a body can be put
 * straight after the returned text.
 */
#include "net/wire.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "net/url.hpp"
#include "util/text.hpp"

namespace kiv::net {
namespace {

// Header names that the framing owns; a caller's copy would contradict it.
bool framingHeader(std::string_view name) {
  // Header names are case-insensitive in HTTP, so a caller's "content-length" has to be caught as
  // well.
  return equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length") ||
         equalsIgnoreCase(name, "Transfer-Encoding");
}

bool bodyMethod(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

template <typename HeaderType>
void appendHeaders(std::string& out, const std::vector<HeaderType>& headers, bool canonical = false) {
  for (const HeaderType& header : headers) {
    out +=
        fmt::format("{}: {}\r\n", canonical ? canonicalHeaderName(header.name) : header.name, header.value);
  }
  // Written even when the list is empty: without the blank line the head has no end, and a body
  // would be read as more headers.
  out += "\r\n";
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? toUpperAscii(c) : toLowerAscii(c);
    // Set anew after each character, so whatever follows a "-" uses the flag up: "x-1ab" becomes
    // "X-1ab", with the "a" in lower case.
    upper = c == '-';
  }
  return out;
}

std::string defaultUserAgent() { return "kiv/" KIV_VERSION; }

std::vector<Header> outgoingHeaders(const Request& request) {
  std::vector<Header> headers;
  // A URL that does not parse gives no Host header; requestHead then puts the URL's raw text in
  // the request line.
  if (auto url = parseUrl(request.url)) headers.push_back({"Host", hostHeader(*url)});
  if (!request.header("User-Agent")) headers.push_back({"User-Agent", defaultUserAgent()});
  // A file takes precedence over `body`, and chunked coding needs no length in advance.
  if (request.bodyFile) {
    headers.push_back({"Transfer-Encoding", "chunked"});
  } else if (!request.body.empty() || bodyMethod(request.method)) {
    // An empty POST, PUT or PATCH still says "Content-Length: 0", which tells the server that no
    // body follows; an empty GET gets no framing header.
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
  // Every code of the registry that has a phrase (306 and 418 are reserved
  // without one), sorted by code.
  struct Phrase {
    int code;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Gives the first entry whose code is not below `status`, which works only while the table stays
  // sorted. For 306 that is 307, so the equality test makes the result empty; for 600 it is the
  // end, which must be ruled out before `code` is read.
  auto found = std::ranges::lower_bound(kPhrases, status, {}, &Phrase::code);
  return found != std::end(kPhrases) && found->code == status ? std::string(found->text) : std::string();
}

}  // namespace kiv::net
