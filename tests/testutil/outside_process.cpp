/*
 * Gives tests something outside a confined process to reach for: two Unix listeners under one
 * name, one a path and one abstract, and a forked bystander that only sleeps. connectUnix() is the
 * client side; listenerReached() and bystanderAlive() tell afterwards whether a connection arrived
 * or the bystander died.
 */
#include "testutil/outside_process.hpp"

#include <poll.h>
#include <pwd.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() with the POSIX signals
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kiv::testing {
namespace {

socklen_t addressOf(const std::string& name, bool abstract, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // Both forms need one byte besides the name: a closing zero for a path, a leading one for an
  // abstract name. With Linux's 108-byte sun_path, 106 characters is the longest accepted.
  if (name.size() + 1 >= sizeof address.sun_path) throw std::runtime_error("socket name too long: " + name);
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  // Every byte within this length is part of an abstract name, so bind and connect must compute it
  // alike.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
}

}  // namespace

Fd connectUnix(const std::string& name, bool abstract) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return socket;
  sockaddr_un address{};
  const socklen_t length = addressOf(name, abstract, address);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Closing the socket may change errno, so the connect error is restored for the caller, who
    // gets an empty Fd.
    const int refused = errno;
    socket.reset();
    errno = refused;
  }
  return socket;
}

OutsideProcesses::OutsideProcesses() {
  ensureWorkerAccount();
  // Lets other accounts reach the socket inside the directory.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  name_ = (dir_.path() / "listener").string();
  for (bool abstract : {false, true}) {
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    const socklen_t length = addressOf(name_, abstract, address);
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), 4) != 0)
      throw std::runtime_error("cannot listen on " + name_ + ": " + std::strerror(errno));
    listeners_.push_back(std::move(listener));
  }
  std::filesystem::permissions(name_, std::filesystem::perms(0777));
  const bool root = runningAsRoot();
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (root) {
    // Looked up before the fork, since getpwnam is not safe in the child of a threaded process.
    const passwd* worker = ::getpwnam("tarsel-kiv-worker");
    if (worker == nullptr) throw std::runtime_error("no worker account");
    uid = worker->pw_uid;
    gid = worker->pw_gid;
  }
  bystander_ = ::fork();
  if (bystander_ < 0) throw std::runtime_error("fork failed");
  // Groups are dropped first and the user last, because giving up root ends the right to change
  // the others.
  if (bystander_ == 0) {
    // System calls only: the test process may have threads.
    if (root && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
                 ::syscall(SYS_setresuid, uid, uid, uid) != 0))
      ::_exit(1);
    for (;;) ::pause();
  }
}

OutsideProcesses::~OutsideProcesses() {
  ::kill(bystander_, SIGKILL);
  ::waitpid(bystander_, nullptr, 0);
}

bool OutsideProcesses::listenerReached() const {
  for (const Fd& listener : listeners_) {
    // Nothing accepts connections, so one that arrived stays queued and keeps the listener
    // readable.
    pollfd waiting{listener.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) > 0) return true;
  }
  return false;
}

bool OutsideProcesses::bystanderAlive() const {
  int status = 0;
  // Zero means still running; an ended child gives its pid, and later calls give -1.
  return ::waitpid(bystander_, &status, WNOHANG) == 0;
}

}  // namespace kiv::testing
