#include "store/kv_in_place.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "util/errno_error.hpp"
#include "util/safe_open.hpp"
#include "util/write_all.hpp"

namespace kiv::store {
namespace {
// The longest comment line that the rewrite fills a shorter file's tail with:
// far below the reader's line limit (kv_format.hpp).
constexpr std::size_t kFillerLine = 4096;

// `length` bytes that the reader takes as comment and empty lines only.
std::string commentFiller(std::size_t length) {
  std::string filler;
  filler.reserve(length);
  while (length > 0) {
    const std::size_t line = std::min(length, kFillerLine);
    filler.append(line - 1, '#').append(1, '\n');
    length -= line;
  }
  return filler;
}

// Changes only what differs, so that a file already right needs no more rights.
Status applyOwnership(int fd, const struct stat& st, const Ownership& ownership, const std::string& shown) {
  if ((st.st_uid != ownership.uid || st.st_gid != ownership.gid) &&
      ::fchown(fd, ownership.uid, ownership.gid) != 0)
    return fail(errnoError("keep owner of", shown));
  if ((st.st_mode & 07777) != (ownership.mode & 07777) && ::fchmod(fd, ownership.mode & 07777) != 0)
    return fail(errnoError("chmod", shown));
  return {};
}
}  // namespace

// The new content and, over whatever the old content had beyond it, comment
// lines go in with one write; only once that is on disk is the file cut to
// the new length. Stopped before the write the file is the old one; after it
// the comment lines hide the old tail, so it reads as the new one.
// A write that makes the file longer can stop part way (a full disk, a quota,
// a file size limit), which would leave the new content cut inside a line.
// So a longer file is first grown by comment lines after the old content:
// cut short, that still reads as the old file, and the content then only
// overwrites what is already there.
Status rewriteInPlace(const std::string& diskPath, std::string content, const std::string& shownName,
                      const std::optional<Ownership>& ownership) {
  const std::string& shown = shownName.empty() ? diskPath : shownName;
  auto where = resolveFile(diskPath, shown, FinalLink::Follow);
  if (!where) return fail(where.error());
  auto fd = openInDir(*where, O_RDWR);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errnoError("stat", shown));
  if (ownership) {
    if (auto owned = applyOwnership(fd->get(), st, *ownership, shown); !owned) return owned;
  }
  const auto newLength = static_cast<off_t>(content.size());
  if (newLength > st.st_size) {
    // The line break ends an old last line that has none.
    const std::string growth = "\n" + commentFiller(static_cast<std::size_t>(newLength - st.st_size) - 1);
    if (auto grown = writeAll(fd->get(), growth, shown, st.st_size); !grown) {
      // Comment lines only: taking them off again is tidiness, not safety.
      [[maybe_unused]] const int untrimmed = ::ftruncate(fd->get(), st.st_size);
      return grown;
    }
    if (::fsync(fd->get()) != 0) return fail(errnoError("sync", shown));
    st.st_size = newLength;
  }
  if (st.st_size > newLength) {
    if (!content.empty() && content.back() != '\n') content.push_back('\n');
    content += commentFiller(static_cast<std::size_t>(st.st_size) -
                             std::min(content.size(), static_cast<std::size_t>(st.st_size)));
  }
  if (auto written = writeAll(fd->get(), content, shown, 0); !written) return written;
  if (::fsync(fd->get()) != 0) return fail(errnoError("sync", shown));
  if (::ftruncate(fd->get(), newLength) != 0) return fail(errnoError("truncate", shown));
  if (::fsync(fd->get()) != 0) return fail(errnoError("sync", shown));
  return fd->close("close " + shown);
}

}  // namespace kiv::store
