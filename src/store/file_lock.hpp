#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace kiv::store {

// An exclusive advisory (fcntl) lock on a lock file, held until the object goes
// away (closing the descriptor drops the process's fcntl locks) or the
// process ends. Runs of the tool that change the configuration
// take it so that they cannot overwrite each other's changes.
class FileLock {
 public:
  // Waits up to `timeout` for the lock. `shownName` names the lock in errors.
  // `onBusy`, when given, is told once, at the first refusal, which process
  // holds the lock (0 when that cannot be learnt).
  static Result<FileLock> acquire(const std::string& diskPath, std::chrono::milliseconds timeout,
                                  const std::string& shownName,
                                  const std::function<void(pid_t holder)>& onBusy = {});
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;
  FileLock(const FileLock&) = delete;

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace kiv::store
