#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace kiv {

// Opening a path that another account may be able to change (a directory it
// owns, a file it owns): a final symbolic link is never followed, and a FIFO
// planted in the file's place cannot make the open wait.
inline constexpr int kNoFollowOpen = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The error for an open with kNoFollowOpen that failed with `err`; a link or a
// FIFO nobody reads is said as such rather than as the bare system message.
Error openError(const std::string& shownName, int err);

// Whether a file may have other names besides the one opened. A file that is
// written, or that another account owns, must not: a hard link would let the
// write (or the copy made from it) reach a file that account could not.
enum class Links { Single, Any };

// Keeps `fd` only when it is a regular file (with exactly one link for
// Links::Single) and turns O_NONBLOCK off again; otherwise closes it and
// fails. Errors name `shownName`.
Result<Fd> acceptRegularFile(Fd fd, const std::string& shownName, Links links = Links::Single);

// What a symbolic link at the file's own name does.
enum class FinalLink {
  Refuse,  // the open fails ("is a symbolic link"), as for files another account may plant
  Follow,  // followed like the links in its directories (below)
};

// A file's place, resolved once: the directory that holds it, opened, and the
// file's name in it. Every later step (open, create, rename, list) goes
// relative to `dir`, never by the path again, so a link flipped after the
// resolution changes nothing.
//
// A symbolic link on the way is followed only where no other account controls
// the way: every directory passed to reach a link and every directory on the
// resolved path must belong to root (or to the account this run is, which
// could change it anyway; run by root, only root's) and be writable by nobody
// else (from "/", or from the sandbox root in the sandbox build). Otherwise the resolution
// fails naming the directory, and nothing is opened below it. A path without
// links is taken as it is.
struct FileInDir {
  Fd dir;
  std::string dirPath;  // the resolved directory on disk, for messages
  std::string name;
  std::string shown;    // the file as people know it ("/etc/KIVEnvironments")
  bool linked = false;  // a symbolic link was followed on the way
};
// A failed lookup keeps the system's error number (a refusal has none), so
// that a caller can tell a missing directory.
Result<FileInDir> resolveFile(const std::string& diskPath, const std::string& shownName,
                              FinalLink finalLink = FinalLink::Follow);

// The one opener: `flags` (access, O_APPEND, O_CREAT | O_EXCL, ...) with
// kNoFollowOpen added, relative to the resolved directory, then
// acceptRegularFile. Every later change goes through the descriptor, never
// through the name again.
Result<Fd> openInDir(const FileInDir& file, int flags, mode_t mode = 0, Links links = Links::Single);

// What is at the resolved name, looked at without following a link there and
// without opening it: nothing when no file is there, its status when it is a
// file that openInDir would accept (regular, one link for Links::Single),
// else openInDir's error for it. The one way to ask whether a file exists.
Result<std::optional<struct stat>> statInDir(const FileInDir& file, Links links = Links::Single);

// resolveFile, then statInDir. `shownName` is the path itself when empty.
Result<std::optional<struct stat>> statRegularFile(const std::string& path, const std::string& shownName = {},
                                                   FinalLink finalLink = FinalLink::Refuse,
                                                   Links links = Links::Single);

// resolveFile, then openInDir. `shownName` is the path itself when empty.
Result<Fd> openRegularFile(const std::string& path, int flags, mode_t mode = 0,
                           const std::string& shownName = {}, FinalLink finalLink = FinalLink::Refuse,
                           Links links = Links::Single);

}  // namespace kiv
