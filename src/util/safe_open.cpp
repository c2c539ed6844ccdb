#include "util/safe_open.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kiv {

Error openError(const std::string& shownName, int err) {
  switch (err) {
    case ELOOP:
      return Error("open " + shownName + ": is a symbolic link");
    case ENXIO:
      return Error("open " + shownName + ": is not a regular file");
    default:
      return Error("open " + shownName + ": " + std::strerror(err));
  }
}

Result<int> acceptRegularFile(int fd, const std::string& shownName) {
  struct stat st {};
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = "stat " + shownName + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "open " + shownName + ": is not a regular file";
  } else if (st.st_nlink != 1) {
    refusal = "open " + shownName + ": has more than one link";
  } else if (int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    refusal = "open " + shownName + ": " + std::strerror(errno);
  }
  if (refusal.empty()) return fd;
  ::close(fd);
  return fail(std::move(refusal));
}

Result<int> openRegularFile(const std::string& path, int flags, mode_t mode, const std::string& shownName) {
  const std::string& shown = shownName.empty() ? path : shownName;
  int fd = ::open(path.c_str(), flags | kNoFollowOpen, mode);
  if (fd < 0) return fail(openError(shown, errno));
  return acceptRegularFile(fd, shown);
}

}  // namespace kiv
