#include "store/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "log/log.hpp"
#include "util/errno_error.hpp"
#include "util/read_file.hpp"
#include "util/write_all.hpp"

namespace kiv::store {
namespace {
// What the random part of a temporary name is shown as.
constexpr std::string_view kTempRandom = "XXXXXX";
constexpr std::string_view kTempLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kTempAttempts = 100;
// The longest comment line that the in-place rewrite fills a shorter file's
// tail with: far below the reader's line limit.
constexpr std::size_t kFillerLine = 4096;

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

// Owner and mode carry over to the new content, and a rewrite in place must
// find this same file again.
void AtomicFile::keepFileAsItIs(const struct stat& st) {
  mode_ = st.st_mode & 07777;
  keepOwner_ = true;
  uid_ = st.st_uid;
  gid_ = st.st_gid;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

Result<AtomicFile> AtomicFile::create(const std::string& diskPath, mode_t newMode,
                                      const std::string& shownName) {
  const std::string shown = shownName.empty() ? diskPath : shownName;
  AtomicFile file;
  auto where = resolveTarget(diskPath, shown, FinalLink::Follow);
  if (!where) return fail(where.error());
  file.where_ = std::move(*where);

  // The file as it is now, examined through one descriptor: its owner and
  // mode carry over, and a rewrite in place must find the same file.
  Fd existing(::openat(file.where_.dir.get(), file.where_.name.c_str(), O_RDONLY | kNoFollowOpen));
  if (existing) {
    auto accepted = acceptRegularFile(std::move(existing), shown);
    if (!accepted) return fail(accepted.error());
    struct stat st {};
    if (::fstat(accepted->get(), &st) != 0) return fail(errnoError("stat", shown));
    file.keepFileAsItIs(st);
  } else if (errno == ENOENT) {
    file.mode_ = newMode & ~creationMask();
  } else if (struct stat st{};
             errno == EACCES &&
             ::fstatat(file.where_.dir.get(), file.where_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISREG(st.st_mode)) {
    // Not readable by this account, perhaps still writable: only its owner
    // and mode are needed, and the rewrite in place checks it is the same file.
    file.keepFileAsItIs(st);
  } else {
    return fail(openError(shown, errno));
  }

  const int err = file.openTemporary();
  if (err == 0) return file;
  if (file.keepOwner_ && (err == EACCES || err == EPERM)) {
    if (auto inPlace = file.openInPlace(); !inPlace) return fail(inPlace.error());
    return file;
  }
  return fail(file.temporaryError(err));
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

Status AtomicFile::openInPlace() {
  auto fd = openInDir(where_, O_RDWR);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errnoError("stat", where_.shown));
  if (dev_ != 0 && (st.st_dev != dev_ || st.st_ino != ino_))
    return fail(fmt::format("replace {}: the file changed while it was being saved", where_.shown));
  if (dev_ == 0) {
    mode_ = st.st_mode & 07777;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
  }
  fd_ = std::move(*fd);
  inPlace_ = true;
  return {};
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : where_(std::move(other.where_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::move(other.fd_)),
      inPlace_(other.inPlace_),
      inPlaceContent_(std::move(other.inPlaceContent_)),
      dev_(other.dev_),
      ino_(other.ino_),
      mode_(other.mode_),
      keepOwner_(other.keepOwner_),
      uid_(other.uid_),
      gid_(other.gid_) {}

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
  if (inPlace_) {
    // Written in one go at commit(), so that no moment mixes old and new.
    inPlaceContent_.append(data);
    return {};
  }
  return writeAll(fd_.get(), data, where_.shown);
}

// The new content and, over whatever the old content had beyond it, comment
// lines go in with one write; only once that is on disk is the file cut to
// the new length. Stopped before the write the file is the old one; after it
// the comment lines hide the old tail, so it reads as the new one.
// A write that makes the file longer can stop part way (a full disk, a quota,
// a file size limit), which would leave the new content cut inside a line.
// So a longer file is first grown by comment lines after the old content:
// cut short, that still reads as the old file, and the content then only
// overwrites what is already there.
Status AtomicFile::commitInPlace() {
  const std::string& shown = where_.shown;
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail(errnoError("stat", shown));
  std::string content = std::move(inPlaceContent_);
  const auto newLength = static_cast<off_t>(content.size());
  if (newLength > st.st_size) {
    // The line break ends an old last line that has none.
    const std::string growth = "\n" + commentFiller(static_cast<std::size_t>(newLength - st.st_size) - 1);
    if (auto grown = writeAll(fd_.get(), growth, shown, st.st_size); !grown) {
      // Comment lines only: taking them off again is tidiness, not safety.
      [[maybe_unused]] const int untrimmed = ::ftruncate(fd_.get(), st.st_size);
      return grown;
    }
    if (::fsync(fd_.get()) != 0) return fail(errnoError("sync", shown));
    st.st_size = newLength;
  }
  if (st.st_size > newLength) {
    if (!content.empty() && content.back() != '\n') content.push_back('\n');
    content += commentFiller(static_cast<std::size_t>(st.st_size) -
                             std::min(content.size(), static_cast<std::size_t>(st.st_size)));
  }
  if (auto written = writeAll(fd_.get(), content, shown, 0); !written) return written;
  if (::fsync(fd_.get()) != 0) return fail(errnoError("sync", shown));
  if (::ftruncate(fd_.get(), newLength) != 0) return fail(errnoError("truncate", shown));
  if (::fsync(fd_.get()) != 0) return fail(errnoError("sync", shown));
  return fd_.close("close " + shown);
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
  if (inPlace_) return commitInPlace();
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

Status copyFileKeepingOwner(const std::string& from, const std::string& to, const std::string& shownFrom,
                            const std::string& shownTo) {
  auto source = openRegularFile(from, O_RDONLY, 0, shownFrom, FinalLink::Follow);
  if (!source) return fail(source.error());
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return fail(errnoError("stat", shownFrom));
  auto text = readBounded(source->get(), shownFrom, kMaxConfigFileBytes);
  if (!text) return fail(text.error());
  auto file = AtomicFile::create(to, 0660, shownTo);
  if (!file) return fail(file.error());
  file->setOwnership(st.st_uid, st.st_gid, st.st_mode);
  if (auto written = file->write(*text); !written) return written;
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
