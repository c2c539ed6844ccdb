#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "drovik/session.hpp"
#include "net/http.hpp"
#include "util/error.hpp"

namespace kiv::drovik {

// The media types that Drovik's API versions its replies with.
inline constexpr const char* kAcceptXml = "application/*+xml;version=34.0";
inline constexpr const char* kAcceptJson34 = "application/json;version=34.0";
inline constexpr const char* kAcceptJson35 = "application/json;version=35.0";
inline constexpr const char* kContentJson = "application/json";

// A request to `url` with these headers and body. Fails like building a
// request does when `url` is not an absolute URL, before anything is sent.
Result<net::Request> newRequest(std::string method, std::string url, std::vector<net::Header> headers,
                                std::string body = "");

// `request` with a reply budget other than the default (net/reply_budgets.hpp).
Result<net::Request> withBudget(Result<net::Request> request, ReplyBudget budget);

// `text` encoded as a URL query component: blank as "+", everything but
// letters, digits and "-_.~" percent-encoded.
std::string queryEscape(std::string_view text);

// A URL that Drovik handed back in a reply (an href, an upload link) is used
// only while it keeps to https: the session's token and request bodies never
// travel in clear, whatever the reply says.
Status checkReplyURL(const DrovikSession& session, const std::string& url);

// Sends `request` through the session's authorising client. A request that
// could not be built gives its own error, unlogged; a failure to reach Drovik
// is first written as the error record `failureRecord` (none when empty).
Result<net::Response> send(const DrovikSession& session, const Result<net::Request>& request,
                           std::string_view failureRecord = {},
                           std::source_location where = std::source_location::current());

}  // namespace kiv::drovik
