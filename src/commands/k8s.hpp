#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "commands/action_outcome.hpp"
#include "mgmt/records.hpp"

namespace kiv {

// "k8s-cluster list|set-address|del-address": the Kubernetes clusters the
// local management service knows, and the external address of their master node.
std::unique_ptr<cli::Command> NewK8SCommand();

// Sets (or, with an empty address, removes) the address of the first cluster
// whose reference is exactly `clusterRefID`; a failure comes back to be reported.
ActionOutcome patchClusterAddress(const std::string& clusterRefID, const std::string& address);

// The bordered cluster table: Ref ID, Cluster Name, Org Name, External
// Address, each column as wide as its title or its longest value.
using ClusterWidths = std::array<std::size_t, 4>;
void printK8sClusterList(const std::vector<mgmt::K8sCluster>& list, std::ostream& out);
void printBorderLine(const ClusterWidths& widths, std::ostream& out);
void printLine(const ClusterWidths& widths, const std::array<std::string, 4>& values, std::ostream& out);

}  // namespace kiv
