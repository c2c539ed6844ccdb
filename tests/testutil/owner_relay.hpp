#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::testing {

// Who opened a TCP connection: the socket's owner as /proc/net/tcp (or tcp6)
// shows it, and the status of the process that holds the socket.
struct ConnectionOwner {
  uid_t uid = 0;
  pid_t pid = 0;                              // 0 when no process holding it was found
  std::map<std::string, std::string> status;  // "NoNewPrivs" -> "1", ... of /proc/<pid>/status
  pid_t parent = 0;
  std::map<std::string, std::string> parentStatus;
};

// A relay on 127.0.0.1 or another loopback address (an ephemeral port, or
// the one given) in front of a
// server on 127.0.0.1:target. When a client connects, before any byte is
// relayed (so the client is still there), it notes who the client is.
class OwnerRecordingRelay {
 public:
  explicit OwnerRecordingRelay(int target, int listenPort = 0,
                               const std::string& listenAddress = "127.0.0.1");
  ~OwnerRecordingRelay();
  OwnerRecordingRelay(const OwnerRecordingRelay&) = delete;
  OwnerRecordingRelay& operator=(const OwnerRecordingRelay&) = delete;

  int port() const { return port_; }
  std::vector<ConnectionOwner> owners();

 private:
  void serve();
  void relay(int client);

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ConnectionOwner> owners_;
  std::vector<std::thread> relays_;
};

// The status lines of a process ("NoNewPrivs" -> "1").
std::map<std::string, std::string> processStatus(pid_t pid);

}  // namespace kiv::testing

namespace kiv::testing {

// Fails the test unless every owner is the confined worker of a kiv run: the
// worker's account as root (never root), this user otherwise; no new
// privileges, the seccomp filter, no effective capability; a process of its
// own under a monitor that is not confined.
void expectConfinedWorkers(const std::vector<ConnectionOwner>& owners);

}  // namespace kiv::testing
