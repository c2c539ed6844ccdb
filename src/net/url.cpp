/*
 * Wraps libcurl's URL interface so that callers deal in plain strings and never hold a handle. The
 * functions that take URL text parse it afresh into an owning handle and read its components
 * through one helper, which turns a missing component into an empty string.
 */
#include "net/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "util/text.hpp"

namespace kiv::net {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A null handle stands for both a failed allocation and text libcurl refuses. The copy supplies
// the terminating NUL that a string_view does not promise.
UrlHandle parsed(std::string_view text) {
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return UrlHandle(nullptr, curl_url_cleanup);
  }
  return url;
}

std::string part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  // libcurl allocates the value, so it is copied out before being released with curl_free.
  curl_free(value);
  return out;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view text) {
  UrlHandle url = parsed(text);
  if (!url) return std::nullopt;
  UrlParts parts;
  parts.scheme = part(url.get(), CURLUPART_SCHEME);
  parts.host = part(url.get(), CURLUPART_HOST);
  parts.port = part(url.get(), CURLUPART_PORT);
  parts.path = part(url.get(), CURLUPART_PATH);
  parts.query = part(url.get(), CURLUPART_QUERY);
  return parts;
}

std::string originOf(std::string_view text) {
  UrlHandle url = parsed(text);
  if (!url) return "";
  const std::string host = toLowerAscii(part(url.get(), CURLUPART_HOST));
  // The flag supplies the port when the URL names none, so https with no port and https with
  // ":443" compare equal.
  return part(url.get(), CURLUPART_SCHEME) + "://" + host + ":" +
         part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool leavesHttps(std::string_view from, std::string_view to) {
  auto scheme = [](std::string_view url) {
    UrlHandle parsedUrl = parsed(url);
    return parsedUrl ? part(parsedUrl.get(), CURLUPART_SCHEME) : std::string();
  };
  // A target that does not parse has an empty scheme and so counts as leaving https; a source that
  // does not parse gives false.
  return scheme(from) == "https" && scheme(to) != "https";
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view reference) {
  UrlHandle url = parsed(base);
  if (!url) return std::nullopt;
  // Setting a URL on a handle that holds one resolves it as a reference.
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // With a base path of "/x/y", the reference "z" comes out with the path "/x/z".
  return part(url.get(), CURLUPART_URL);
}

std::string requestTarget(const UrlParts& url) {
  std::string target = url.path.empty() ? "/" : url.path;
  if (!url.query.empty()) target += "?" + url.query;
  return target;
}

std::string hostHeader(const UrlParts& url) {
  return url.port.empty() ? url.host : url.host + ":" + url.port;
}

}  // namespace kiv::net
