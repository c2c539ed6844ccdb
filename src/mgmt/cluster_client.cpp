#include "mgmt/cluster_client.hpp"

#include <fmt/format.h>

namespace kiv::mgmt {
namespace {

// The service answers a good call with 200 alone; any other status, even
// another 2xx, means the call did not do what was asked.
template <typename T>
Result<T> decodeOk(const net::Response& response, std::string_view failure, const std::string& url,
                   Result<T> (*decode)(const PeerDocument&)) {
  if (response.status != 200) {
    // A service in trouble (5xx) may do it when asked again.
    return fail(fmt::format("{} by {}, StatusCode : {}", failure, url, response.status),
                response.status >= 500 ? ErrorKind::Temporary : ErrorKind::Other);
  }
  auto body = readBody(response);
  if (!body) return fail(body.error());
  return decode(*body);
}

}  // namespace

Result<std::vector<K8sCluster>> GetClusterList(const std::string& host, const std::string& api) {
  const std::string url = fmt::format("http://{}{}", host, api);
  auto response = sendJson("GET", url, net::budget::kClusterList);
  if (!response) return fail(response.error());
  return decodeOk(*response, "can't get cluster list from Lumtra Service", url, &decodeClusterList);
}

Result<K8sCluster> PatchCluster(const std::string& host, const std::string& api, const std::string& refID,
                                const std::string& address) {
  const std::string url = fmt::format("http://{}{}/{}", host, api, escapePathSegment(refID));
  auto response = sendJson("PATCH", url, net::budget::kDefault, {}, encodeAddressChange(address));
  if (!response) return fail(response.error());
  return decodeOk(*response, "can't set cluster list from Lumtra Service", url, &decodeCluster);
}

}  // namespace kiv::mgmt
