#pragma once

#include <string>
#include <vector>

#include "mgmt/records.hpp"
#include "mgmt/service_call.hpp"
#include "util/error.hpp"

namespace kiv::mgmt {

// GET "http://<host><api>": the clusters the management service knows. Only
// status 200 is success.
Result<std::vector<K8sCluster>> GetClusterList(const std::string& host, const std::string& api);

// PATCH "http://<host><api>/<refID>" with {"external_address": address} (an
// empty address removes it); the changed cluster. `refID` is sent as one
// escaped path segment. Only status 200 is success.
Result<K8sCluster> PatchCluster(const std::string& host, const std::string& api, const std::string& refID,
                                const std::string& address);

}  // namespace kiv::mgmt
