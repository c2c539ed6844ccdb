#pragma once

#include <chrono>
#include <optional>

#include "cli/command.hpp"
#include "store/config_service.hpp"
#include "store/file_lock.hpp"
#include "util/error.hpp"
#include "util/paths.hpp"

namespace kiv {

// What one run holds from its pre-run hook to its post-run hook: the
// configuration lock, so that no other run changes the files in between. A
// run that fails before the post-run hook keeps it until the run is over.
struct ConfigRun {
  std::optional<store::FileLock> lock;
};

// Before every command with an action: takes the configuration lock into
// `run`, makes sure a system file with a fitting master key exists and loads
// both files into `config`. An operator who refuses to re-create a damaged system file ends
// the process with status 0 (an exit request).
Status preLoading(const cli::Invocation& inv, store::ConfigService& config, ConfigRun& run);

// After it: writes the runtime file from `config`, restarts kiv.service when the Drovik and
// AMQP settings are complete, and gives up the run's lock.
Status postSaving(const cli::Invocation& inv, store::ConfigService& config, ConfigRun& run);

// `bash -c "systemctl restart kiv.service"`, input from /dev/null, output discarded.
Status RestartService();

inline constexpr std::string_view kConfigLockFile = paths::kConfigLockFile;
// How long a run waits for another run's lock unless KIV_LOCK_TIMEOUT says.
inline constexpr std::chrono::seconds kConfigLockWait{30};
Result<store::FileLock> acquireConfigLock(std::chrono::milliseconds wait = kConfigLockWait);

}  // namespace kiv
