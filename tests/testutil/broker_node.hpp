#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

// The private RabbitMQ node behind LocalBroker (broker.hpp): its files, its
// process and its command-line tool. Everything lives in one directory.
namespace kiv::testing::rabbit {

// What the node is made with at boot.
struct NodeSetup {
  std::string vhost;
  std::string exchange;                          // a durable direct exchange
  std::map<std::string, std::string> passwords;  // user -> password, all with full rights on vhost
  std::string readyUser;                         // the user whose login tells that the node is ready
};

// Files of the state directory that callers read.
inline constexpr const char* kCaFile = "ca.pem";
inline constexpr const char* kServerCertFile = "server.pem";

// A fresh state directory (whatever was in it is removed), the node started
// in its own session, and a wait until `setup.readyUser` can log in. Gives
// the node's process group; on failure nothing of it is left running.
Result<pid_t> startNode(const std::filesystem::path& dir, const NodeSetup& setup);
// The node of this directory runs and listens.
bool nodeRunning(const std::filesystem::path& dir);
// A graceful shutdown, then signals to `group` for whatever is left of it.
void stopNode(const std::filesystem::path& dir, std::optional<pid_t> group);

// rabbitmqctl against the node of `dir`, or (without a directory) against the
// system's default node through the package's wrapper.
Result<std::string> ctl(const std::optional<std::filesystem::path>& dir,
                        const std::vector<std::string>& args);

// Stops epmd when no node is registered with it (it refuses otherwise).
void stopEpmd();

std::string readText(const std::filesystem::path& path);
Status writeText(const std::filesystem::path& path, const std::string& text, int mode = 0600);
std::string randomText(size_t length);
// A directory of this user (created 0700 when missing) that is no link.
Status secureDir(const std::filesystem::path& dir);

}  // namespace kiv::testing::rabbit
