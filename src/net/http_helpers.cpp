#include "net/http_helpers.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <memory>

#include "log/log.hpp"
#include "util/text.hpp"

namespace kiv::net {
namespace {

// Cleans a slash-separated path: repeated slashes collapsed, "." dropped,
// ".." removing the segment before it (never above the root of a rooted
// path), no trailing slash; "" stays "", a path that cleans to nothing is ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  size_t leadingUp = 0;  // ".." that climb above a relative start
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "..") {
      if (!segments.empty())
        segments.pop_back();
      else if (!rooted)
        ++leadingUp;
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < leadingUp; ++i) out += i == 0 ? ".." : "/..";
  for (std::string_view segment : segments) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += segment;
  }
  return out.empty() ? "." : out;
}

bool keptInPath(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (keptInPath(c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

void logResponseAndClose(std::string_view where, const Response& response) {
  // Bodies are masked like traced ones: a reply may echo what was sent.
  log::info(where, {{"response",
                     response.bodyReadFailed ? std::string("nil") : maskBodySecrets(response.body.bytes())}});
}

Status checkRespStatus(const Response& response, std::string_view msg) {
  if (response.status >= 200 && response.status <= 299) return {};
  const PeerText body = response.bodyReadFailed ? PeerText() : response.body;
  // A peer in trouble (5xx) may answer the same request later.
  Error error = Error(fmt::format("{}, server responded non-ok status {}, detail: {}", msg,
                                  response.statusText(), body))
                    .withKind(response.status >= 500 ? ErrorKind::Temporary : ErrorKind::Other);
  log::error("", {{"error", error}});
  return fail(error);
}

std::string joinURLPath(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  if (paths.size() == 1) return paths.front();
  std::string joined;
  for (size_t i = 1; i < paths.size(); ++i) {
    if (paths[i].empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += paths[i];
  }
  std::string path = escapePath(cleanPath(joined));

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, paths.front().c_str(), 0) != CURLUE_OK) return "";
  if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
  // libcurl writes percent escapes in lower case; the path goes in through a
  // marker so that it keeps the usual upper-case form.
  constexpr std::string_view kMarker = "/kivjoinedpath0";
  if (curl_url_set(url.get(), CURLUPART_PATH, std::string(kMarker).c_str(), 0) != CURLUE_OK) return "";
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  size_t at = out.find(kMarker);
  if (at == std::string::npos) return "";
  return out.replace(at, kMarker.size(), path.empty() ? "/" : path);
}

}  // namespace kiv::net
