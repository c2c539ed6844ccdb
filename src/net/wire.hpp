#pragma once

#include <string>
#include <vector>

#include "net/http.hpp"

namespace kiv::net {

// The User-Agent sent when the caller sets none.
std::string defaultUserAgent();

// The headers the sending transport writes for `request`, in order: Host,
// User-Agent, the body's framing (Content-Length, or chunked coding for a
// streamed file), the caller's own headers, and the gzip offer. The tracing
// layer dumps exactly what the transport sends.
std::vector<Header> outgoingHeaders(const Request& request);

// "POST /path HTTP/1.1\r\n", the outgoing headers and the blank line.
std::string requestHead(const Request& request);
// "HTTP/1.1 200 OK\r\n", the headers with canonical names and the blank line.
std::string responseHead(const Response& response);

// The standard reason phrase of a status code ("Not Found"), empty when unknown.
std::string reasonPhrase(int status);

// "x-tarsel-ostrel-access-token" as "X-Tarsel-Ostrel-Access-Token": the first
// letter and every letter after "-" upper case, the rest lower case.
std::string canonicalHeaderName(std::string_view name);

}  // namespace kiv::net
