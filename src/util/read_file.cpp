#include "util/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/errno_error.hpp"
#include "util/fd.hpp"

namespace kiv {

Result<std::string> readRest(int fd, std::string_view shownName) {
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read", shownName));
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> readWholeFile(const std::string& diskPath, std::string_view shownName) {
  const std::string_view shown = shownName.empty() ? std::string_view(diskPath) : shownName;
  Fd fd(::open(diskPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(errnoError("open", shown));
  return readRest(fd.get(), shown);
}

}  // namespace kiv
