#include "store/file_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "util/errno_error.hpp"
#include "util/safe_open.hpp"

namespace kiv::store {
namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(50);

pid_t holderOf(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
  return probe.l_pid;
}
}  // namespace

Result<FileLock> FileLock::acquire(const std::string& diskPath, std::chrono::milliseconds timeout,
                                   const std::string& shownName, const std::function<void(pid_t)>& onBusy) {
  // The lock file belongs to the service account (as root the entry point
  // prepares it), so it is opened like any file another account may change.
  // Opening an existing file needs no write access to its directory.
  auto opened = openRegularFile(diskPath, O_RDWR | O_CREAT, 0660, shownName);
  if (!opened) return fail(opened.error());
  const int fd = opened->get();
  FileLock lock(std::move(*opened));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool told = !onBusy;
  for (;;) {
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &request) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EAGAIN) {
      return fail(errnoError("failed to lock", shownName));
    }
    if (!told) {
      told = true;
      onBusy(holderOf(fd));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(
          fmt::format("another kiv process is using the configuration: gave up waiting for {} after {}s",
                      shownName, std::chrono::duration_cast<std::chrono::seconds>(timeout).count()),
          ErrorKind::Temporary);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace kiv::store
