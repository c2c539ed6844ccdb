#include "testutil/http2_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace kiv::testing {
namespace {

// A port of 127.0.0.1 that was free a moment ago. nghttpx cannot be handed a
// listening socket, so another process may take the port first; the caller
// then tries again.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

std::string Http2Front::program() {
  // Installed in sbin, which is not on every user's PATH.
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / "nghttpx";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

Http2Front::Http2Front(int backendPort) : cert_(makeSelfSigned()) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (start(backendPort)) return;
  }
  std::string log = errorLog();
  throw std::runtime_error("nghttpx did not start: " + log);
}

Http2Front::~Http2Front() { stop(); }

std::string Http2Front::errorLog() const {
  std::error_code ignored;
  return std::filesystem::exists(dir_.path() / "error.log", ignored) ? readFile(dir_.path() / "error.log")
                                                                     : "";
}

bool Http2Front::start(int backendPort) {
  port_ = freeLoopbackPort();
  auto [certPath, keyPath] = cert_.writeTo(dir_.path(), "front");
  const std::string backend = "127.0.0.1," + std::to_string(backendPort);
  // One process (no worker to orphan), no configuration file of the host, the
  // backend's test certificate taken as it is, and logs kept in the test's
  // directory instead of the terminal.
  const ChildExec exec(
      program(),
      {"--conf=/dev/null", "--single-process", "--workers=1", "--frontend=127.0.0.1," + std::to_string(port_),
       "--backend=" + backend + ";;tls", "--insecure", "--no-ocsp",
       "--errorlog-file=" + (dir_.path() / "error.log").string(),
       "--accesslog-file=" + (dir_.path() / "access.log").string(), keyPath.string(), certPath.string()},
      {});
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) exec.run();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

void Http2Front::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace kiv::testing
