#include "util/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace kiv {

Result<std::string> readRest(int fd, std::string_view shownName) {
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("read {}: {}", shownName, std::strerror(errno)));
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::string> readWholeFile(const std::string& diskPath, std::string_view shownName) {
  const std::string_view shown = shownName.empty() ? std::string_view(diskPath) : shownName;
  int fd = ::open(diskPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("open {}: {}", shown, std::strerror(errno)));
  auto text = readRest(fd, shown);
  ::close(fd);
  return text;
}

}  // namespace kiv
