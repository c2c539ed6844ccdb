#include "util/safe_open.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/errno_error.hpp"

namespace kiv {

Error openError(const std::string& shownName, int err) {
  switch (err) {
    case ELOOP:
      return Error("open " + shownName + ": is a symbolic link");
    case ENXIO:
      return Error("open " + shownName + ": is not a regular file");
    default:
      return errnoError("open", shownName, err);
  }
}

Result<Fd> acceptRegularFile(Fd fd, const std::string& shownName) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoError("stat", shownName));
  if (!S_ISREG(st.st_mode)) return fail("open " + shownName + ": is not a regular file");
  if (st.st_nlink != 1) return fail("open " + shownName + ": has more than one link");
  if (int flags = ::fcntl(fd.get(), F_GETFL);
      flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(errnoError("open", shownName));
  }
  return fd;
}

Result<Fd> openRegularFile(const std::string& path, int flags, mode_t mode, const std::string& shownName) {
  const std::string& shown = shownName.empty() ? path : shownName;
  Fd fd(::open(path.c_str(), flags | kNoFollowOpen, mode));
  if (!fd) return fail(openError(shown, errno));
  return acceptRegularFile(std::move(fd), shown);
}

}  // namespace kiv
