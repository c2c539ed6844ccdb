#include "commands/k8s.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "commands/output_mode.hpp"
#include "log/log.hpp"
#include "mgmt/cluster_client.hpp"
#include "util/goquote.hpp"

namespace kiv {
namespace {

const std::string kHost(mgmt::kManagementHost);
const std::string kApi(mgmt::kClustersApi);

// In the order of rowOf's values; printBorderLine and printLine are written for exactly four
// columns.
const std::array<std::string, 4> kTitles = {"Ref ID", "Cluster Name", "Org Name", "External Address"};

// Widths and padding both count characters (UTF-8 sequences), so that names
// outside ASCII keep the columns aligned.
std::size_t displayWidth(const std::string& text) {
  std::size_t width = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "ü" is C3 BC, of which
    // only C3 counts, so "Zürich" has 7 bytes and width 6.
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

// The management service's texts as shown: control characters as escapes,
// so that a name cannot act on the terminal.
std::array<std::string, 4> rowOf(const mgmt::K8sCluster& cluster) {
  return {escapeControls(cluster.RefID.bytes()), escapeControls(cluster.Name.bytes()),
          escapeControls(cluster.OrgName.bytes()), escapeControls(cluster.ExternalAddress.bytes())};
}

// The table's columns with their values as the service gave them; the
// encoding escapes what could act on a terminal.
nlohmann::ordered_json clustersJson(const std::vector<mgmt::K8sCluster>& list) {
  nlohmann::ordered_json clusters = nlohmann::ordered_json::array();
  for (const mgmt::K8sCluster& cluster : list) {
    clusters.push_back({{"ref_id", cluster.RefID.bytes()},
                        {"name", cluster.Name.bytes()},
                        {"org_name", cluster.OrgName.bytes()},
                        {"external_address", cluster.ExternalAddress.bytes()}});
  }
  return {{"clusters", std::move(clusters)}};
}

constexpr std::string_view kListFailed = "Failed to get cluster list from Lumtra Service.";

ActionOutcome listK8SAction(const cli::Invocation& inv) {
  auto clusters = mgmt::GetClusterList(kHost, kApi);
  if (!clusters) return failedWith(clusters.error(), kListFailed);
  if (!inv.mode().json()) {
    printK8sClusterList(*clusters, inv.out());
    return {};
  }
  if (auto printed = printJson(clustersJson(*clusters), inv.out()); !printed) {
    log::error("Failed to print cluster list", {{"error", printed.error()}});
  }
  return {};
}

// Changes the address and shows the refreshed list.
ActionOutcome changeAddress(const cli::Invocation& inv, const std::string& refID, const std::string& address,
                            std::string_view success) {
  // The address is already changed when the list is fetched again, so a failure from that fetch
  // does not mean the change was undone.
  if (auto patched = patchClusterAddress(refID, address); !patched) return patched;
  consoleOut(inv) << success << "\n" << std::flush;
  return listK8SAction(inv);
}

ActionOutcome setK8SAddressAction(const cli::Invocation& inv) {
  const std::string refID = inv.flag("cluster-ref-id");
  const std::string address = inv.flag("external-address");
  // An empty address is refused here because it is the value del-address sends to clear one.
  if (refID.empty() || address.empty()) return failedInvalidArgument();
  return changeAddress(inv, refID, address, "Address is set successfully!");
}

ActionOutcome delK8SAddressAction(const cli::Invocation& inv) {
  const std::string refID = inv.flag("cluster-ref-id");
  if (refID.empty()) return failedInvalidArgument();
  return changeAddress(inv, refID, "", "Address is deleted successfully!");
}

}  // namespace

// Looks the ID up in the current list first, so that an unknown one, or an empty list, is answered
// as a usage error without a patch request.
ActionOutcome patchClusterAddress(const std::string& clusterRefID, const std::string& address) {
  auto clusters = mgmt::GetClusterList(kHost, kApi);
  if (!clusters) return failedWith(clusters.error(), kListFailed);
  for (const mgmt::K8sCluster& cluster : *clusters) {
    if (cluster.RefID != clusterRefID) continue;
    if (auto patched = mgmt::PatchCluster(kHost, kApi, clusterRefID, address); !patched) {
      return failedWith(patched.error(), "Failed to set cluster list from Lumtra Service.");
    }
    return {};
  }
  return failedText("Please input valid cluster-id!\n", ErrorKind::Usage);
}

void printK8sClusterList(const std::vector<mgmt::K8sCluster>& list, std::ostream& out) {
  ClusterWidths widths{};
  // Starting from the titles keeps a column at least as wide as its heading: "Ref ID" gives 6, and
  // a 10-character ID widens it to 10.
  for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = displayWidth(kTitles[i]);
  for (const mgmt::K8sCluster& cluster : list) {
    auto values = rowOf(cluster);
    for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = std::max(widths[i], displayWidth(values[i]));
  }
  printBorderLine(widths, out);
  printLine(widths, kTitles, out);
  printBorderLine(widths, out);
  for (const mgmt::K8sCluster& cluster : list) printLine(widths, rowOf(cluster), out);
  printBorderLine(widths, out);
  out << std::flush;
}

void printBorderLine(const ClusterWidths& widths, std::ostream& out) {
  // Each column gets its width plus two dashes, matching the space on either side of a cell in
  // printLine: width 6 gives 8 dashes.
  out << fmt::format("+-{}-+-{}-+-{}-+-{}-+\n", std::string(widths[0], '-'), std::string(widths[1], '-'),
                     std::string(widths[2], '-'), std::string(widths[3], '-'));
}

void printLine(const ClusterWidths& widths, const std::array<std::string, 4>& values, std::ostream& out) {
  std::array<std::string, 4> cells;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::size_t width = displayWidth(values[i]);
    // Sizes are unsigned, so the comparison keeps a text wider than its column from wrapping round
    // to a huge count. "Zürich" in a column of 12 gets 6 spaces.
    cells[i] = values[i] + std::string(widths[i] > width ? widths[i] - width : 0, ' ');
  }
  out << fmt::format("| {} | {} | {} | {} |\n", cells[0], cells[1], cells[2], cells[3]);
}

std::unique_ptr<cli::Command> NewK8SCommand() {
  const cli::FlagSpec refFlag{"cluster-ref-id", 0, false, "", "Cluster Ref ID"};
  const cli::FlagSpec addressFlag{"external-address", 0, false, "", "External Address"};
  struct Subcommand {
    const char* use;
    const char* shortHelp;
    std::vector<cli::FlagSpec> flags;
    ReportingAction action;
  };
  const Subcommand subcommands[] = {
      {"list", "List all kubernetes cluster of Drovik.", {}, listK8SAction},
      {"set-address",
       "Set external address for kubernetes master node.",
       {refFlag, addressFlag},
       setK8SAddressAction},
      {"del-address", "Delete external address for kubernetes master node.", {refFlag}, delK8SAddressAction},
  };
  auto k8s = std::make_unique<cli::Command>();
  k8s->use = "k8s-cluster <subcommand>";
  k8s->shortHelp = "Kubernetes cluster of Drovik.";
  for (const Subcommand& sub : subcommands) {
    // The parent takes ownership of the new command; add returns a reference to it, which is
    // filled in here.
    auto& cmd = k8s->add(std::make_unique<cli::Command>());
    cmd.use = sub.use;
    cmd.shortHelp = sub.shortHelp;
    cmd.flags = sub.flags;
    cmd.action = reportingAction(sub.action);
  }
  return k8s;
}

}  // namespace kiv
