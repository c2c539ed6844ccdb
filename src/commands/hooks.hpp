#pragma once

#include <chrono>

#include "cli/command.hpp"
#include "util/error.hpp"
#include "util/paths.hpp"

namespace kiv {

// Before every command with an action: takes the configuration lock, makes
// sure a system file with a fitting master key exists and loads both files.
// An operator who refuses to re-create a damaged system file ends the process
// with status 0 (an exit request).
Status preLoading(const cli::Invocation& inv);

// After it: writes the runtime file, restarts kiv.service when the Drovik and
// AMQP settings are complete, and releases the lock.
Status postSaving(const cli::Invocation& inv);

// `bash -c "systemctl restart kiv.service"`, input from /dev/null, output discarded.
Status RestartService();

inline constexpr std::string_view kConfigLockFile = paths::kConfigLockFile;
inline constexpr std::chrono::seconds kConfigLockWait{30};
Status acquireConfigLock(std::chrono::milliseconds wait = kConfigLockWait);
void releaseConfigLock();

}  // namespace kiv
