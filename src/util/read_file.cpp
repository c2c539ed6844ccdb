/*
 * Reads a file into memory under a byte limit. readRegularFile opens the path and hands the
 * descriptor to readBounded, which first judges the size the system reports, then counts the bytes
 * that arrive. checkFitsReader tests text before it is written.
 */
#include "util/read_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "util/errno_error.hpp"
#include "util/fd.hpp"

namespace kiv {
namespace {
Error tooLarge(std::string_view shownName, std::size_t limit) {
  return Error(fmt::format("read {}: larger than {} bytes", shownName, limit));
}
}  // namespace

Status checkFitsReader(std::string_view text, std::size_t limit, std::string_view shownName) {
  // Exactly limit bytes pass, as in readBounded.
  if (text.size() <= limit) return {};
  return fail(fmt::format("save {}: the file would be larger than {} bytes", shownName, limit));
}

Result<std::string> readBounded(int fd, std::string_view shownName, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoError("read", shownName));
  // Files under /proc report size 0 yet hold text, so the loop alone judges them.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // With 100 bytes, offset 40 and limit 50, the 60 left are refused. An offset of -1 leaves the
    // decision to the loop.
    if (at >= 0 && st.st_size > at && static_cast<std::size_t>(st.st_size - at) > limit)
      return fail(tooLarge(shownName, limit));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    // One byte past the bound is enough to know that the file exceeds it,
    // also when it grows while it is read.
    const std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
    // With limit 10000 and 8192 bytes held, want is 1809.
    ssize_t n = ::read(fd, buffer, want);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read", shownName));
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > limit) return fail(tooLarge(shownName, limit));
  }
}

Result<std::string> readRegularFile(const std::string& diskPath, std::size_t limit,
                                    std::string_view shownName, FinalLink finalLink, Links links) {
  const std::string shown(shownName.empty() ? std::string_view(diskPath) : shownName);
  auto fd = openRegularFile(diskPath, O_RDONLY, 0, shown, finalLink, links);
  if (!fd) return fail(fd.error());
  return readBounded(fd->get(), shown, limit);
}

}  // namespace kiv
