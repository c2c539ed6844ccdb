#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::net {

// An absolute URL split by libcurl's parser. `port` is empty unless the URL
// names one; paths and queries stay as encoded in the text.
struct UrlParts {
  std::string scheme;
  std::string host;  // an IPv6 address keeps its brackets
  std::string port;
  std::string path;
  std::string query;
};

std::optional<UrlParts> parseUrl(std::string_view url);

// "scheme://host:port" with the scheme's default port filled in and the host
// lower-cased: two URLs with the same origin may share credentials.
std::string originOf(std::string_view url);

// True when `from` is an https URL and `to` is not: credentials and bodies
// that went out encrypted must not follow to a plain-text URL.
bool leavesHttps(std::string_view from, std::string_view to);

// The target of a redirect: `reference` (absolute or relative) resolved against `base`.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference);

// What the request line and the Host header name: "/path?query" and "host[:port]".
std::string requestTarget(const UrlParts& url);
std::string hostHeader(const UrlParts& url);

}  // namespace kiv::net
