/*
 * Shrinks the view by what each write or pwrite call took until nothing is left; empty data
 * succeeds without a system call.
 */
#include "util/write_all.hpp"

#include <unistd.h>

#include <cerrno>

#include "util/errno_error.hpp"

namespace kiv {

Status writeAll(int fd, std::string_view data, std::string_view shownName, std::optional<off_t> offset) {
  while (!data.empty()) {
    const ssize_t n =
        offset ? ::pwrite(fd, data.data(), data.size(), *offset) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", shownName));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    // pwrite does not move the file offset, so the position advances here.
    if (offset) *offset += n;
  }
  return {};
}

}  // namespace kiv
