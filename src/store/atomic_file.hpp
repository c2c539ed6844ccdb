#pragma once

#include <sys/stat.h>

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/safe_open.hpp"

namespace kiv::store {

// A replacement for a file that appears whole or not at all: the content goes
// to a temporary file in the same directory (".<name>.tmp-XXXXXX"), which
// commit() flushes to disk and renames over the target. Until then the target
// is untouched; an uncommitted temporary file is removed when the object goes
// away, and one that a killed run left behind is removed by
// removeLeftoverTemporariesBeside.
//
// The path is resolved once (util/safe_open.hpp, resolveFile): the existing
// file is examined, the temporary file created and the rename done relative to
// the one directory opened then.
class AtomicFile {
 public:
  // The replacement of a configuration file. A symbolic link at the path is
  // written through where root alone controls the way (resolveFile): the file
  // it names is replaced. An existing target keeps its owner, group and mode;
  // a new one gets `newMode` less the creation mask.
  // Where the directory does not let this process create the temporary file
  // (an account that may write the file but not the directory it is in), an
  // existing target is rewritten in place instead, in a way that a run killed
  // at any point leaves the old content or the new one (see commit()).
  // `shownName` names the file in errors (the real location, not the sandbox's).
  static Result<AtomicFile> create(const std::string& diskPath, mode_t newMode = 0660,
                                   const std::string& shownName = {});
  // A new file for the user running the process alone: owned by it, mode
  // exactly 0600. A symbolic link at the path is refused, never followed; an
  // existing file there is replaced, never written into.
  static Result<AtomicFile> createPrivate(const std::string& diskPath, const std::string& shownName = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  // The committed file gets this owner, group and mode.
  void setOwnership(uid_t uid, gid_t gid, mode_t mode);

  // The temporary file, for writers that take a descriptor (not for a
  // rewrite in place, whose content is only held until commit()).
  int fd() const { return inPlace_ ? -1 : fd_.get(); }
  Status write(std::string_view data);
  Status commit();

 private:
  void keepFileAsItIs(const struct stat& st);
  AtomicFile() = default;
  // 0, or the errno of the failed creation.
  int openTemporary();
  Error temporaryError(int err) const;
  Status openInPlace();
  Status commitInPlace();

  FileInDir where_;
  std::string temp_;  // the temporary file's name in where_.dir
  Fd fd_;
  bool inPlace_ = false;
  std::string inPlaceContent_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  mode_t mode_ = 0;
  bool keepOwner_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The whole content through an AtomicFile.
Status writeFileAtomically(const std::string& diskPath, std::string_view content, mode_t newMode = 0660,
                           const std::string& shownName = {});

// Replaces `to` with a copy of the file `from` (read through a symbolic link
// where root alone controls the way), owned like `from` and with its mode.
// Owner, mode and content come from the one descriptor opened, and the copy
// is refused when `from` is larger than a configuration file may be.
Status copyFileKeepingOwner(const std::string& from, const std::string& to, const std::string& shownFrom,
                            const std::string& shownTo);

// Removes the temporary files that runs stopped before their commit left
// beside the file at `diskPath` (or the file a symbolic link there names).
// Only while no other run can be writing one: callers hold the lock that every
// writer of that file holds.
void removeLeftoverTemporariesBeside(const std::string& diskPath);

}  // namespace kiv::store
