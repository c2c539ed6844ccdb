#include "store/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "log/log.hpp"
#include "util/errno_error.hpp"
#include "util/write_all.hpp"

namespace kiv::store {
namespace {
// What the random part of a temporary name is shown as.
constexpr std::string_view kTempRandom = "XXXXXX";
constexpr std::string_view kTempLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kTempAttempts = 100;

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

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The temporary files of `name` are ".<name>.tmp-" followed by kTempRandom.
std::string temporaryPrefix(const std::string& name) { return "." + name + ".tmp-"; }

std::string randomSuffix() {
  unsigned char bytes[kTempRandom.size()] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the random source a counter still gives each attempt its own
    // name; O_EXCL keeps an existing file safe either way.
    static unsigned counter = 0;
    unsigned value = ++counter * 2654435761U ^ static_cast<unsigned>(::getpid());
    for (auto& byte : bytes) {
      byte = static_cast<unsigned char>(value);
      value = value >> 8 | value << 24;
    }
  }
  std::string suffix;
  for (unsigned char byte : bytes) suffix += kTempLetters[byte % kTempLetters.size()];
  return suffix;
}

struct CloseDirectory {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Directory = std::unique_ptr<DIR, CloseDirectory>;

// The directory that will hold the replacement. A missing directory is
// reported as the temporary file that could not be created there, which is
// what the operator sees fail.
Result<FileInDir> resolveTarget(const std::string& diskPath, const std::string& shown, FinalLink finalLink) {
  auto where = resolveFile(diskPath, shown, finalLink);
  if (where) return where;
  if (const int err = where.error().systemErrno(); err == ENOENT || err == ENOTDIR)
    return fail(errnoError(
        "open", parentOf(shown) + "/" + temporaryPrefix(baseName(shown)) + std::string(kTempRandom), err));
  return fail(where.error());
}
}  // namespace

Result<AtomicFile> AtomicFile::create(const std::string& diskPath, mode_t newMode,
                                      const std::string& shownName) {
  const std::string shown = shownName.empty() ? diskPath : shownName;
  AtomicFile file;
  auto where = resolveTarget(diskPath, shown, FinalLink::Follow);
  if (!where) return fail(where.error());
  file.where_ = std::move(*where);

  // The owner and mode of the file there now carry over to the new content.
  auto existing = statInDir(file.where_);
  if (!existing) return fail(existing.error());
  if (const std::optional<struct stat>& found = *existing; found.has_value()) {
    file.setOwnership(found->st_uid, found->st_gid, found->st_mode);
  } else {
    file.mode_ = newMode & ~creationMask();
  }
  if (const int failed = file.openTemporary(); failed != 0) return fail(file.temporaryError(failed));
  return file;
}

Result<AtomicFile> AtomicFile::createPrivate(const std::string& diskPath, const std::string& shownName) {
  const std::string shown = shownName.empty() ? diskPath : shownName;
  AtomicFile file;
  auto where = resolveTarget(diskPath, shown, FinalLink::Refuse);
  if (!where) return fail(where.error());
  file.where_ = std::move(*where);
  // A link planted at the path must not decide where the content goes; the
  // rename of commit() replaces whatever entry is there then, never its target.
  struct stat st {};
  if (::fstatat(file.where_.dir.get(), file.where_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return fail(openError(shown, ELOOP));
  }
  file.mode_ = 0600;
  if (const int failed = file.openTemporary(); failed != 0) return fail(file.temporaryError(failed));
  return file;
}

int AtomicFile::openTemporary() {
  const std::string prefix = temporaryPrefix(where_.name);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = prefix + randomSuffix();
    fd_.reset(
        ::openat(where_.dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_) {
      temp_ = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

Error AtomicFile::temporaryError(int err) const {
  // The directory refused the temporary file, so that is the path named, as
  // the operator knows it (the link's target when a link was followed).
  const std::string dir = where_.linked ? where_.dirPath : parentOf(where_.shown);
  return errnoError("open", dir + "/" + temporaryPrefix(where_.name) + std::string(kTempRandom), err);
}

AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!temp_.empty() && where_.dir) ::unlinkat(where_.dir.get(), temp_.c_str(), 0);
}

void AtomicFile::setOwnership(uid_t uid, gid_t gid, mode_t mode) {
  keepOwner_ = true;
  uid_ = uid;
  gid_ = gid;
  mode_ = mode & 07777;
}

Status AtomicFile::write(std::string_view data) {
  if (!fd_) return fail(fmt::format("write {}: file is closed", where_.shown));
  return writeAll(fd_.get(), data, where_.shown);
}

Status AtomicFile::commit() {
  const std::string& shown = where_.shown;
  if (!fd_) return fail(fmt::format("write {}: file is closed", shown));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(errnoError("stat", shown));
  if (keepOwner_ && (st.st_uid != uid_ || st.st_gid != gid_) && ::fchown(fd_.get(), uid_, gid_) != 0) {
    return fail(errnoError("keep owner of", shown));
  }
  if ((st.st_mode & 07777) != mode_ && ::fchmod(fd_.get(), mode_) != 0)
    return fail(errnoError("chmod", shown));
  // The content must be on disk before the name points at it: a crash after
  // the rename would otherwise leave an empty file under the name.
  if (::fsync(fd_.get()) != 0) return fail(errnoError("sync", shown));
  if (auto closed = fd_.close("close " + shown); !closed) return closed;
  if (::renameat(where_.dir.get(), temp_.c_str(), where_.dir.get(), where_.name.c_str()) != 0)
    return fail(errnoError("rename", shown));
  temp_.clear();
  if (::fsync(where_.dir.get()) != 0) return fail(errnoError("sync", where_.dirPath));
  return {};
}

Status writeFileAtomically(const std::string& diskPath, std::string_view content, mode_t newMode,
                           const std::string& shownName) {
  auto file = AtomicFile::create(diskPath, newMode, shownName);
  if (!file) return fail(file.error());
  if (auto written = file->write(content); !written) return written;
  return file->commit();
}

void removeLeftoverTemporariesBeside(const std::string& diskPath) {
  auto where = resolveFile(diskPath, diskPath, FinalLink::Follow);
  if (!where) return;
  const std::string prefix = temporaryPrefix(where->name);
  // The listing gets its own descriptor; the resolved one stays for unlinkat.
  Fd listing(::openat(where->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  Directory entries(::fdopendir(listing.get()));
  if (!entries) return;
  listing.release();  // the listing owns it now
  const int dirFd = where->dir.get();
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempRandom.size()) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string path = where->dirPath + "/" + std::string(name);
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) {
      log::info("Removed a temporary file that an interrupted run left", {{"file", path}});
    } else {
      log::info("Cannot remove a temporary file that an interrupted run left",
                {{"file", path}, {"error", std::string(std::strerror(errno))}});
    }
  }
}

}  // namespace kiv::store
