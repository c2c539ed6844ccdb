#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

// An in-process management service for tests: clusters with changeable
// addresses, scripted upgrade replies, a record of every request and switches
// for faults. It is unreachable until started: on an ephemeral port for code
// that is given the service's host, on 127.0.0.1:8086 for the commands, which
// call the fixed address.
namespace kiv::sim {

struct MgmtCluster {
  std::string id;
  std::string refId;
  std::string name;
  std::string orgName;
  std::string externalAddress;
};

struct MgmtRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent: encoded path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case), "" when absent.
  std::string header(std::string_view name) const;
};

struct MgmtReply {
  int status = 200;
  std::string body;
};

class MgmtSim {
 public:
  static constexpr int kServicePort = 8086;
  static constexpr std::string_view kClustersPath = "/api/kiv-local/k8s-clusters";
  static constexpr std::string_view kUpgradePath = "/api/kiv-local/system-upgrade";

  enum class Route { List, Patch, Upgrade };

  MgmtSim();
  ~MgmtSim();
  MgmtSim(const MgmtSim&) = delete;
  MgmtSim& operator=(const MgmtSim&) = delete;

  // On an ephemeral port of 127.0.0.1; false when none can be bound.
  bool start();
  // On kServicePort; false when it is taken (tests doing so hold the port's lock).
  bool startAtServiceAddress();
  void stop();
  // Where a started simulator listens, and that as a client's host ("localhost:<port>").
  int port() const { return port_; }
  std::string host() const;

  void setClusters(std::vector<MgmtCluster> clusters);
  std::vector<MgmtCluster> clusters() const;
  // The cluster list is answered with this body as it stands.
  void setListBody(std::string body);
  // From now on every request of `route` is answered with `status` and `body`,
  // and changes nothing.
  void overrideStatus(Route route, int status, std::string body = "");
  // Replies to successive upgrade calls; the last one repeats. Until set, an
  // upgrade call gets 500.
  void scriptUpgrade(std::vector<MgmtReply> replies);
  // An upgrade reply body: {"upgrade_from", "upgrade_status", "cause", "steps"}.
  static std::string upgradeBody(const std::string& status,
                                 const std::vector<std::pair<std::string, bool>>& steps = {},
                                 const std::string& cause = "", const std::string& from = "");

  std::vector<MgmtRequest> requests() const;
  // The recorded requests of one method.
  std::vector<MgmtRequest> requests(std::string_view method) const;
  void clearRequests();

 private:
  bool listenOn(int port);
  std::optional<MgmtReply> overrideFor(Route route) const;
  MgmtReply listClusters() const;
  MgmtReply patchCluster(const std::string& target, const std::string& body);
  MgmtReply upgrade();

  mutable std::mutex mutex_;
  std::vector<MgmtCluster> clusters_;
  std::optional<std::string> listBody_;
  std::vector<std::pair<Route, MgmtReply>> overrides_;
  std::vector<MgmtReply> upgradeReplies_;
  std::size_t upgradeCalls_ = 0;
  std::vector<MgmtRequest> requests_;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kiv::sim
