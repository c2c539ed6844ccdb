#include "testutil/http2_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testutil/ports.hpp"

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

Http2Front::~Http2Front() = default;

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
  process_ = std::make_unique<Child>(
      program(),
      std::vector<std::string>{
          "--conf=/dev/null", "--single-process", "--workers=1",
          "--frontend=127.0.0.1," + std::to_string(port_), "--backend=" + backend + ";;tls", "--insecure",
          "--no-ocsp", "--errorlog-file=" + (dir_.path() / "error.log").string(),
          "--accesslog-file=" + (dir_.path() / "access.log").string(), keyPath.string(), certPath.string()},
      std::map<std::string, std::string>{});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_->ended()) return false;
    if (portOpen("127.0.0.1", port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process_.reset();
  return false;
}

}  // namespace kiv::testing
