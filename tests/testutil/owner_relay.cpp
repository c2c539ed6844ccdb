#include "testutil/owner_relay.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testutil/ports.hpp"
#include "testutil/sigpipe.hpp"

namespace kiv::testing {
namespace {

// The socket of the connection from `clientPort` to `serverPort` in one of
// /proc/net/tcp and tcp6: its owner's uid and its inode.
bool findSocket(int clientPort, int serverPort, uid_t& uid, unsigned long& inode) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long owner = 0, timeout = 0, node = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner >> timeout >>
          node;
      auto portOf = [](const std::string& address) {
        return std::strtol(address.substr(address.rfind(':') + 1).c_str(), nullptr, 16);
      };
      if (portOf(local) == clientPort && portOf(remote) == serverPort) {
        uid = static_cast<uid_t>(owner);
        inode = node;
        return true;
      }
    }
  }
  return false;
}

pid_t holderOf(unsigned long inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ignored;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
      if (std::filesystem::read_symlink(fd.path(), ignored) == wanted) return std::stoi(name);
    }
  }
  return 0;
}

}  // namespace

std::map<std::string, std::string> processStatus(pid_t pid) {
  std::map<std::string, std::string> status;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto start = line.find_first_not_of(" \t", colon + 1);
    status[line.substr(0, colon)] = start == std::string::npos ? "" : line.substr(start);
  }
  return status;
}

OwnerRecordingRelay::OwnerRecordingRelay(int target, int listenPort, const std::string& listenAddress)
    : target_(target) {
  listener_ = listenTcp(listenAddress.c_str(), listenPort, port_);
  if (listener_ < 0) throw std::runtime_error("the test relay cannot listen at " + listenAddress);
  thread_ = std::thread([this] { serve(); });
}

OwnerRecordingRelay::~OwnerRecordingRelay() {
  stop_ = true;
  thread_.join();
  for (std::thread& relay : relays_) relay.join();
  ::close(listener_);
}

std::vector<ConnectionOwner> OwnerRecordingRelay::owners() {
  std::lock_guard lock(mutex_);
  return owners_;
}

void OwnerRecordingRelay::serve() {
  blockSigpipeInThisThread();
  while (!stop_) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int client = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The client waits for its first bytes, so its socket and process are there now.
    ConnectionOwner owner;
    unsigned long inode = 0;
    if (findSocket(ntohs(peer.sin_port), port_, owner.uid, inode)) {
      owner.pid = holderOf(inode);
      if (owner.pid != 0) {
        owner.status = processStatus(owner.pid);
        owner.parent = static_cast<pid_t>(std::atoi(owner.status["PPid"].c_str()));
        owner.parentStatus = processStatus(owner.parent);
      }
    }
    {
      std::lock_guard lock(mutex_);
      owners_.push_back(owner);
    }
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void OwnerRecordingRelay::relay(int client) {
  blockSigpipeInThisThread();
  int server = connectToLoopback(target_);
  char buffer[16384];
  bool open = server >= 0;
  while (open && !stop_) {
    pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(entries, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if (entries[i].revents == 0) continue;
      ssize_t n = ::recv(entries[i].fd, buffer, sizeof buffer, 0);
      open = n > 0 && sendAll(entries[1 - i].fd, buffer, static_cast<size_t>(n));
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

}  // namespace kiv::testing

#include <gtest/gtest.h>
#include <pwd.h>

namespace kiv::testing {

void expectConfinedWorkers(const std::vector<ConnectionOwner>& owners) {
  ASSERT_FALSE(owners.empty()) << "no connection came through the relay";
  uid_t expected = ::getuid();
  if (::geteuid() == 0) {
    const passwd* worker = ::getpwnam("tarsel-kiv-worker");
    ASSERT_NE(worker, nullptr);
    expected = worker->pw_uid;
  }
  for (const ConnectionOwner& owner : owners) {
    EXPECT_EQ(owner.uid, expected);
    EXPECT_NE(owner.uid, 0U);
    // Without root the descriptors of a process that is not dumpable cannot
    // be listed, so only its account is seen.
    if (owner.pid == 0 && ::geteuid() != 0) continue;
    ASSERT_NE(owner.pid, 0) << "no process holds the connection";
    auto status = owner.status;
    EXPECT_EQ(status["NoNewPrivs"], "1") << owner.pid;
    EXPECT_EQ(status["Seccomp"], "2") << owner.pid;
    EXPECT_EQ(status["CapEff"], "0000000000000000") << owner.pid;
    EXPECT_EQ(status["Uid"], std::to_string(expected) + "\t" + std::to_string(expected) + "\t" +
                                 std::to_string(expected) + "\t" + std::to_string(expected));
    auto monitor = owner.parentStatus;
    EXPECT_EQ(monitor["Name"], status["Name"]) << "the worker's parent is not the tool";
    EXPECT_EQ(monitor["Seccomp"], "0") << "the monitor is confined itself";
  }
}

}  // namespace kiv::testing
