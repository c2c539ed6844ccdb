#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "util/error.hpp"

namespace kiv::mgmt {

// The local management service and its interfaces.
inline constexpr std::string_view kManagementHost = "localhost:8086";
inline constexpr std::string_view kClustersApi = "/api/kiv-local/k8s-clusters";
inline constexpr std::string_view kUpgradeApi = "/api/kiv-local/system-upgrade";

// Sends one JSON request on a fresh traced client without extra trust (each
// call opens and closes its own connection). Failures to build the client or
// to exchange the request come back unchanged.
// The reply may cost what `budget` allows.
Result<net::Response> sendJson(std::string method, std::string url, ReplyBudget budget,
                               std::vector<net::Header> extraHeaders = {}, std::string body = "");

// The whole body, or an error when it could not be read whole.
Result<PeerDocument> readBody(const net::Response& response);

// `text` as one path segment: everything but letters, digits and "-_.~" is
// percent-encoded, and so are the dots of "." and "..", so that no text can
// reach another resource than the one it names.
std::string escapePathSegment(std::string_view text);

}  // namespace kiv::mgmt
