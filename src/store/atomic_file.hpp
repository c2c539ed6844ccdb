#pragma once

#include <sys/stat.h>

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/safe_open.hpp"

namespace kiv::store {

// The owner, group and mode a written file ends up with.
struct Ownership {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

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
  // The replacement of the file at `diskPath`. A symbolic link at the path is
  // written through where root alone controls the way (resolveFile): the file
  // it names is replaced. An existing target keeps its owner, group and mode;
  // a new one gets `newMode` less the creation mask. Where the directory does
  // not let this process create the temporary file, the error keeps the
  // system's EACCES or EPERM.
  // `shownName` names the file in errors (the real location, not the sandbox's).
  static Result<AtomicFile> create(const std::string& diskPath, mode_t newMode = 0660,
                                   const std::string& shownName = {});
  // A new file for the user running the process alone: owned by it, mode
  // exactly 0600. A symbolic link at the path is refused, never followed; an
  // existing file there is replaced, never written into.
  static Result<AtomicFile> createPrivate(const std::string& diskPath, const std::string& shownName = {});
  AtomicFile(AtomicFile&&) noexcept = default;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  // The committed file gets this owner, group and mode.
  void setOwnership(uid_t uid, gid_t gid, mode_t mode);

  // The temporary file, for writers that take a descriptor.
  int fd() const { return fd_.get(); }
  Status write(std::string_view data);
  Status commit();

 private:
  AtomicFile() = default;
  // 0, or the errno of the failed creation.
  int openTemporary();
  Error temporaryError(int err) const;

  FileInDir where_;   // a moved-from file holds no directory and removes nothing
  std::string temp_;  // the temporary file's name in where_.dir
  Fd fd_;
  mode_t mode_ = 0;
  bool keepOwner_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The whole content through an AtomicFile.
Status writeFileAtomically(const std::string& diskPath, std::string_view content, mode_t newMode = 0660,
                           const std::string& shownName = {});

// Removes the temporary files that runs stopped before their commit left
// beside the file at `diskPath` (or the file a symbolic link there names).
// Only while no other run can be writing one: callers hold the lock that every
// writer of that file holds.
void removeLeftoverTemporariesBeside(const std::string& diskPath);

}  // namespace kiv::store
