#include "util/safe_open.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <vector>

#include "util/errno_error.hpp"
#include "util/paths.hpp"

namespace kiv {
namespace {
// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;
// How often statInDir looks again at a name whose file was just replaced.
constexpr int kLooksAtAReplacedFile = 8;

// One directory of the walk. The vector of these works as a stack with "/" at the bottom, and path
// has the links already expanded.
struct DirOnPath {
  Fd fd;
  struct stat st {};
  std::string path;
};

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Directories above the sandbox root are the host's: the sandbox build trusts
// the way from its root on, as the real build trusts it from "/".
bool aboveSandboxRoot(const std::string& dir) {
  const std::string& root = paths::sandboxRootPath();
  if (root.empty()) return false;
  // With the root "/srv/box", both "/" and "/srv" are above it. "/srv/box" itself is not, nor is
  // "/srv/bo", where the next character of the root is 'x' and not '/'.
  return dir == "/" || (root.size() > dir.size() && root.starts_with(dir) && root[dir.size()] == '/');
}

// Root's directories, and those of the account this run is: that account
// could change them anyway. Run by root, only root's.
bool noOtherAccountOwns(const struct stat& dir) {
  return dir.st_uid == 0 || dir.st_uid == ::geteuid();
}

Status noOtherAccountControls(const std::vector<DirOnPath>& dirs, const std::string& shown) {
  for (const DirOnPath& dir : dirs) {
    if (aboveSandboxRoot(dir.path)) continue;
    if (!noOtherAccountOwns(dir.st) || (dir.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return fail(fmt::format(
          "open {}: not following a symbolic link through {}: owner {} and mode {:04o} let an account "
          "other than root change it",
          shown, dir.path, dir.st.st_uid, dir.st.st_mode & 07777));
    }
  }
  return {};
}

Result<std::string> linkText(int linkFd, const std::string& shown) {
  std::string text(PATH_MAX, '\0');
  // The empty name reads the link that linkFd itself refers to, so the text comes from the entry
  // that was examined even if the name has been replaced since.
  ssize_t n = ::readlinkat(linkFd, "", text.data(), text.size());
  if (n < 0) return fail(errnoError("open", shown));
  // A full buffer may mean that the text was cut off, so it counts as too long.
  if (static_cast<std::size_t>(n) >= text.size()) return fail(openError(shown, ENAMETOOLONG));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

void prependComponents(std::deque<std::string>& pending, const std::string& path) {
  std::vector<std::string> parts;
  // relative_path drops the leading '/'. Whether the path was absolute is for the caller to
  // handle.
  for (const auto& part : std::filesystem::path(path).relative_path()) parts.push_back(part.string());
  // Put in front, so that a link's target is walked before the rest: target "b/c" with "x" pending
  // gives b, c, x.
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

Result<DirOnPath> openRootDir(const std::string& shown) {
  DirOnPath root;
  root.fd.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd || ::fstat(root.fd.get(), &root.st) != 0) return fail(errnoError("open", shown));
  root.path = "/";
  return root;
}
}  // namespace

Error openError(const std::string& shownName, int err) {
  switch (err) {
    case ELOOP:
      return Error("open " + shownName + ": is a symbolic link").withSystemErrno(err);
    case ENXIO:
      return Error("open " + shownName + ": is not a regular file").withSystemErrno(err);
    default:
      return errnoError("open", shownName, err);
  }
}

namespace {
// What acceptRegularFile and statInDir take: the same files, the same words.
Status checkRegularFile(const struct stat& st, const std::string& shownName, Links links) {
  if (S_ISLNK(st.st_mode)) return fail(openError(shownName, ELOOP));
  if (!S_ISREG(st.st_mode)) return fail("open " + shownName + ": is not a regular file");
  if (links == Links::Single && st.st_nlink != 1)
    return fail("open " + shownName + ": has more than one link");
  return {};
}
}  // namespace

Result<Fd> acceptRegularFile(Fd fd, const std::string& shownName, Links links) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoError("stat", shownName));
  if (auto regular = checkRegularFile(st, shownName, links); !regular) return fail(regular.error());
  if (int flags = ::fcntl(fd.get(), F_GETFL);
      flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(errnoError("open", shownName));
  }
  return fd;
}

Result<FileInDir> resolveFile(const std::string& diskPath, const std::string& shownName,
                              FinalLink finalLink) {
  const std::string shown = shownName.empty() ? diskPath : shownName;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(diskPath, ec);
  if (ec || diskPath.empty()) return fail(errnoError("open", shown, ENOENT));

  std::vector<DirOnPath> dirs;
  auto root = openRootDir(shown);
  if (!root) return fail(root.error());
  dirs.push_back(std::move(*root));
  std::deque<std::string> pending;
  prependComponents(pending, absolute.string());
  if (pending.empty()) return fail(openError(shown, EISDIR));

  std::string name;
  int links = 0;
  bool linked = false;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (dirs.size() > 1) dirs.pop_back();
      continue;
    }
    const bool last = pending.empty();
    // O_PATH opens the entry itself, a link included, without reading or
    // waiting on it; what it is comes from the descriptor, not the name.
    Fd entry(::openat(dirs.back().fd.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry) {
      if (last && errno == ENOENT) {
        name = std::move(part);
        break;
      }
      return fail(errnoError("open", shown));
    }
    if (::fstat(entry.get(), &st) != 0) return fail(errnoError("stat", shown));
    if (S_ISLNK(st.st_mode)) {
      if (last && finalLink == FinalLink::Refuse) {
        name = std::move(part);
        break;
      }
      if (++links > kMaxLinks) return fail(errnoError("open", shown, ELOOP));
      // Whoever may change the directories up to the link may change the link.
      if (auto trusted = noOtherAccountControls(dirs, shown); !trusted) return fail(trusted.error());
      linked = true;
      auto target = linkText(entry.get(), shown);
      if (!target) return fail(target.error());
      if (target->starts_with('/')) dirs.resize(1);
      prependComponents(pending, *target);
      continue;
    }
    if (last) {
      name = std::move(part);
      break;
    }
    if (!S_ISDIR(st.st_mode)) return fail(errnoError("open", shown, ENOTDIR));
    DirOnPath dir{std::move(entry), st, joined(dirs.back().path, part)};
    dirs.push_back(std::move(dir));
  }
  if (name.empty()) return fail(openError(shown, EISDIR));
  if (linked) {
    if (auto trusted = noOtherAccountControls(dirs, shown); !trusted) return fail(trusted.error());
  }

  FileInDir file;
  // Opened for reading so that it can be listed and synced.
  file.dir.reset(::openat(dirs.back().fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!file.dir) return fail(errnoError("open", dirs.back().path));
  file.dirPath = dirs.back().path;
  file.name = std::move(name);
  file.shown = shown;
  file.linked = linked;
  return file;
}

Result<Fd> openInDir(const FileInDir& file, int flags, mode_t mode, Links links) {
  // The final name is looked up afresh here, so the kind of file is judged again on the new
  // descriptor. mode matters only when flags ask for creation.
  Fd fd(::openat(file.dir.get(), file.name.c_str(), flags | kNoFollowOpen, mode));
  if (!fd) return fail(openError(file.shown, errno));
  return acceptRegularFile(std::move(fd), file.shown, links);
}

Result<std::optional<struct stat>> statInDir(const FileInDir& file, Links links) {
  struct stat st {};
  // A file that another run's rename replaces while it is looked at can show
  // no link at all: the name then holds the new file, which is looked at again.
  for (int look = 0; look < kLooksAtAReplacedFile; ++look) {
    if (::fstatat(file.dir.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return fail(errnoError("stat", file.shown));
    }
    if (st.st_nlink != 0) break;
  }
  if (auto regular = checkRegularFile(st, file.shown, links); !regular) return fail(regular.error());
  return st;
}

Result<std::optional<struct stat>> statRegularFile(const std::string& path, const std::string& shownName,
                                                   FinalLink finalLink, Links links) {
  auto file = resolveFile(path, shownName.empty() ? path : shownName, finalLink);
  if (!file) return fail(file.error());
  return statInDir(*file, links);
}

Result<Fd> openRegularFile(const std::string& path, int flags, mode_t mode, const std::string& shownName,
                           FinalLink finalLink, Links links) {
  auto file = resolveFile(path, shownName.empty() ? path : shownName, finalLink);
  if (!file) return fail(file.error());
  return openInDir(*file, flags, mode, links);
}

}  // namespace kiv
