#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::store {

// A replacement for a file that appears whole or not at all: the content goes
// to a temporary file in the same directory, which commit() flushes to disk and
// renames over the target. Until then the target is untouched; an uncommitted
// temporary file is removed when the object goes away. An existing target keeps
// its owner, group and mode; a new one gets `newMode` less the creation mask.
class AtomicFile {
 public:
  // `shownName` names the file in errors (the real location, not the sandbox's).
  static Result<AtomicFile> create(const std::string& diskPath, mode_t newMode = 0660,
                                   const std::string& shownName = {});
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_; }
  const std::string& target() const { return target_; }
  Status write(std::string_view data);
  Status commit();

 private:
  AtomicFile() = default;

  std::string target_;
  std::string shown_;
  std::string temp_;
  int fd_ = -1;
  mode_t mode_ = 0;
  bool keepOwner_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The whole content through an AtomicFile.
Status writeFileAtomically(const std::string& diskPath, std::string_view content, mode_t newMode = 0660,
                           const std::string& shownName = {});

// Renames the complete file `from` over `to`; an existing `to` passes its
// owner, group and mode on. The directory is flushed, so the rename lasts.
Status replaceFileWith(const std::string& from, const std::string& to);

}  // namespace kiv::store
