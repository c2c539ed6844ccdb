#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/peer_text.hpp"
#include "util/reply_budget.hpp"

namespace kiv::mgmt {

// One Kubernetes cluster as the management service describes it.
struct K8sCluster {
  PeerText ID;               // "id"
  PeerText RefID;            // "extra_info_ref_id": how the operator names a cluster
  PeerText Name;             // "name"
  PeerText OrgName;          // "org_name"
  PeerText ExternalAddress;  // "external_address": empty when none is set
};

struct UpgradeStep {
  PeerText ID;            // "id"
  bool Complete = false;  // "complete"
};

// The reply of the upgrade call. A `Status` other than "success" or "failed"
// means the upgrade is still running.
struct UpgradeResponse {
  PeerText From;                   // "upgrade_from"
  PeerText Status;                 // "upgrade_status"
  PeerText Cause;                  // "cause"
  std::vector<UpgradeStep> Steps;  // "steps"
};

// Replies are read leniently, the way the service's other clients read them:
// unknown keys are ignored, a missing key or null leaves the field empty, and
// keys match without regard to case. A value of the wrong JSON type, or a text
// that is not one JSON value, is an error.
Result<std::vector<K8sCluster>> decodeClusterList(const PeerDocument& body);  // {"items": [...]}
Result<K8sCluster> decodeCluster(const PeerDocument& body);
Result<UpgradeResponse> decodeUpgradeResponse(const PeerDocument& body);

// Request bodies: {"external_address": address} and {"from": previousVersion}.
std::string encodeAddressChange(const std::string& address);
std::string encodeUpgradeRequest(const std::string& previousVersion);

}  // namespace kiv::mgmt
