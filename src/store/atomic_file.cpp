#include "store/atomic_file.hpp"

#include <dirent.h>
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

#include "log/log.hpp"
#include "util/errno_error.hpp"
#include "util/read_file.hpp"
#include "util/safe_open.hpp"

namespace kiv::store {
namespace {
// What mkostemp fills in.
constexpr std::string_view kTempRandom = "XXXXXX";

mode_t creationMask() {
  // The tool runs no threads, so reading the mask by setting it is safe.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string parentOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// The temporary files of `path` are ".<name>.tmp-" followed by kTempRandom.
std::string temporaryPrefix(const std::string& path) {
  return "." + std::filesystem::path(path).filename().string() + ".tmp-";
}

// The file a symbolic link at the path names, or the path itself.
std::string linkTarget(const std::string& path) {
  std::string target = path;
  if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
    target = real;
    std::free(real);
  }
  return target;
}

bool isSymbolicLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Status syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errnoError("open", dir));
  if (::fsync(fd.get()) != 0) return fail(errnoError("sync", dir));
  return {};
}
}  // namespace

Result<AtomicFile> AtomicFile::create(const std::string& diskPath, mode_t newMode,
                                      const std::string& shownName) {
  AtomicFile file;
  file.shown_ = shownName.empty() ? diskPath : shownName;
  // Writing through a symbolic link replaces the file it names, not the link.
  file.target_ = linkTarget(diskPath);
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
    return fail(errnoError("stat", file.shown_));
  }

  file.followedLink_ = isSymbolicLink(diskPath);
  const int err = file.openTemporary();
  if (err == 0) return file;
  if (file.keepOwner_ && (err == EACCES || err == EPERM)) {
    if (auto inPlace = file.openInPlace(); !inPlace) return fail(inPlace.error());
    return file;
  }
  return fail(file.temporaryError(err));
}

Result<AtomicFile> AtomicFile::createPrivate(const std::string& diskPath, const std::string& shownName) {
  AtomicFile file;
  file.shown_ = shownName.empty() ? diskPath : shownName;
  file.target_ = diskPath;
  // A link planted at the path must not decide where the content goes; the
  // rename of commit() replaces whatever entry is there then, never its target.
  if (isSymbolicLink(diskPath)) return fail(openError(file.shown_, ELOOP));
  file.mode_ = 0600;
  if (const int err = file.openTemporary(); err != 0) return fail(file.temporaryError(err));
  return file;
}

int AtomicFile::openTemporary() {
  temp_ = parentOf(target_) + "/" + temporaryPrefix(target_) + std::string(kTempRandom);
  fd_.reset(::mkostemp(temp_.data(), O_CLOEXEC));
  if (fd_) return 0;
  const int err = errno;
  temp_.clear();
  return err;
}

Error AtomicFile::temporaryError(int err) const {
  // The directory refused the temporary file, so that is the path named, as
  // the operator knows it (the link's target when a link was followed).
  const std::string dir = followedLink_ ? parentOf(target_) : parentOf(shown_);
  return errnoError("open", dir + "/" + temporaryPrefix(target_) + std::string(kTempRandom), err);
}

Status AtomicFile::openInPlace() {
  auto fd = openRegularFile(target_, O_WRONLY, 0, shown_);
  if (!fd) return fail(fd.error());
  fd_ = std::move(*fd);
  inPlace_ = true;
  return {};
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      shown_(std::move(other.shown_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::move(other.fd_)),
      followedLink_(other.followedLink_),
      inPlace_(other.inPlace_),
      mode_(other.mode_),
      keepOwner_(other.keepOwner_),
      uid_(other.uid_),
      gid_(other.gid_) {}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::setOwnership(uid_t uid, gid_t gid, mode_t mode) {
  keepOwner_ = true;
  uid_ = uid;
  gid_ = gid;
  mode_ = mode & 07777;
}

Status AtomicFile::write(std::string_view data) {
  if (!fd_) return fail(fmt::format("write {}: file is closed", shown_));
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", shown_));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status AtomicFile::commit() {
  if (!fd_) return fail(fmt::format("write {}: file is closed", shown_));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(errnoError("stat", shown_));
  if (keepOwner_ && (st.st_uid != uid_ || st.st_gid != gid_) && ::fchown(fd_.get(), uid_, gid_) != 0) {
    return fail(errnoError("keep owner of", shown_));
  }
  if ((st.st_mode & 07777) != mode_ && ::fchmod(fd_.get(), mode_) != 0)
    return fail(errnoError("chmod", shown_));
  if (inPlace_) {
    // The old content stays readable until the new is on disk; only the
    // tail that the old content had beyond the new goes, last.
    const off_t length = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (length < 0) return fail(errnoError("seek", shown_));
    if (::fsync(fd_.get()) != 0) return fail(errnoError("sync", shown_));
    if (::ftruncate(fd_.get(), length) != 0) return fail(errnoError("truncate", shown_));
  }
  if (::fsync(fd_.get()) != 0) return fail(errnoError("sync", shown_));
  if (auto closed = fd_.close("close " + shown_); !closed) return closed;
  if (inPlace_) return {};
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errnoError("rename", shown_));
  temp_.clear();
  return syncDirectory(parentOf(target_));
}

Status writeFileAtomically(const std::string& diskPath, std::string_view content, mode_t newMode,
                           const std::string& shownName) {
  auto file = AtomicFile::create(diskPath, newMode, shownName);
  if (!file) return fail(file.error());
  if (auto written = file->write(content); !written) return written;
  return file->commit();
}

Status copyFileKeepingOwner(const std::string& from, const std::string& to, const std::string& shownFrom,
                            const std::string& shownTo) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fail(errnoError("stat", shownFrom));
  auto text = readWholeFile(from, shownFrom);
  if (!text) return fail(text.error());
  auto file = AtomicFile::create(to, 0660, shownTo);
  if (!file) return fail(file.error());
  file->setOwnership(st.st_uid, st.st_gid, st.st_mode);
  if (auto written = file->write(*text); !written) return written;
  return file->commit();
}

void removeLeftoverTemporaries(const std::string& diskPath) {
  const std::string target = linkTarget(diskPath);
  const std::string dir = parentOf(target);
  const std::string prefix = temporaryPrefix(target);
  DIR* entries = ::opendir(dir.c_str());
  if (entries == nullptr) return;
  const int dirFd = ::dirfd(entries);
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempRandom.size()) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string path = dir + "/" + std::string(name);
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) {
      log::info("Removed a temporary file that an interrupted run left", {{"file", path}});
    } else {
      log::info("Cannot remove a temporary file that an interrupted run left",
                {{"file", path}, {"error", std::string(std::strerror(errno))}});
    }
  }
  ::closedir(entries);
}

}  // namespace kiv::store
