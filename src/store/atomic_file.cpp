#include "store/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace kiv::store {
namespace {
Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

mode_t creationMask() {
  // The tool runs no threads, so reading the mask by setting it is safe.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

Status syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(sysError("sync", dir, err));
  return {};
}
}  // namespace

Result<AtomicFile> AtomicFile::create(const std::string& diskPath, mode_t newMode,
                                      const std::string& shownName) {
  AtomicFile file;
  file.shown_ = shownName.empty() ? diskPath : shownName;
  file.target_ = diskPath;
  // Writing through a symbolic link replaces the file it names, not the link.
  if (char* real = ::realpath(diskPath.c_str(), nullptr); real != nullptr) {
    file.target_ = real;
    std::free(real);
  }
  struct stat st {};
  if (::stat(file.target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("replace {}: not a regular file", file.shown_));
    file.mode_ = st.st_mode & 07777;
    file.keepOwner_ = true;
    file.uid_ = st.st_uid;
    file.gid_ = st.st_gid;
  } else if (errno == ENOENT) {
    file.mode_ = newMode & ~creationMask();
  } else {
    return fail(sysError("stat", file.shown_, errno));
  }

  std::filesystem::path target(file.target_);
  std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
  file.temp_ = dir + "/." + target.filename().string() + ".tmp-XXXXXX";
  file.fd_ = ::mkostemp(file.temp_.data(), O_CLOEXEC);
  if (file.fd_ < 0) {
    int err = errno;
    file.temp_.clear();
    return fail(sysError("open", file.shown_, err));
  }
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      shown_(std::move(other.shown_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      keepOwner_(other.keepOwner_),
      uid_(other.uid_),
      gid_(other.gid_) {}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status AtomicFile::write(std::string_view data) {
  if (fd_ < 0) return fail(fmt::format("write {}: file is closed", shown_));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", shown_, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status AtomicFile::commit() {
  if (fd_ < 0) return fail(fmt::format("write {}: file is closed", shown_));
  struct stat st {};
  if (keepOwner_ && ::fstat(fd_, &st) == 0 && (st.st_uid != uid_ || st.st_gid != gid_) &&
      ::fchown(fd_, uid_, gid_) != 0) {
    return fail(sysError("keep owner of", shown_, errno));
  }
  if (::fchmod(fd_, mode_) != 0) return fail(sysError("chmod", shown_, errno));
  if (::fsync(fd_) != 0) return fail(sysError("sync", shown_, errno));
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(sysError("close", shown_, errno));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(sysError("rename", shown_, errno));
  temp_.clear();
  std::filesystem::path target(target_);
  return syncDirectory(target.parent_path().empty() ? "." : target.parent_path().string());
}

Status writeFileAtomically(const std::string& diskPath, std::string_view content, mode_t newMode,
                           const std::string& shownName) {
  auto file = AtomicFile::create(diskPath, newMode, shownName);
  if (!file) return fail(file.error());
  if (auto written = file->write(content); !written) return written;
  return file->commit();
}

Status replaceFileWith(const std::string& from, const std::string& to) {
  struct stat existing {};
  if (::stat(to.c_str(), &existing) == 0) {
    if (::chown(from.c_str(), existing.st_uid, existing.st_gid) != 0)
      return fail(sysError("chown", from, errno));
    if (::chmod(from.c_str(), existing.st_mode & 07777) != 0) return fail(sysError("chmod", from, errno));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(sysError("rename", from, errno));
  const std::filesystem::path dir = std::filesystem::path(to).parent_path();
  return syncDirectory(dir.empty() ? "." : dir.string());
}

}  // namespace kiv::store
