#include "commands/hooks.hpp"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): the POSIX signal-set calls are declared here
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "cli/console.hpp"
#include "commands/scripted_env.hpp"
#include "log/log.hpp"
#include "store/config_file_save.hpp"
#include "store/config_service.hpp"
#include "store/file_lock.hpp"
#include "store/key_change.hpp"
#include "store/master_key.hpp"
#include "store/own_files.hpp"
#include "util/errno_error.hpp"
#include "util/paths.hpp"
#include "util/safe_open.hpp"

extern char** environ;

namespace kiv {
namespace {
constexpr std::string_view kRecreateQuestion =
    "The primary key from KIVSystem does not match the generated token. \n"
    "The possible reason is KIVSystem has been updated externally. \n"
    "Are you sure to re-create it? (yes):";

// Whether the configuration file is there, looked at as its reader will read
// it (through a link where root alone controls the way); what the reader
// would refuse is an error.
Result<bool> exists(std::string_view realPath) {
  auto present = statRegularFile(paths::onDisk(realPath), paths::cleanPath(realPath), FinalLink::Follow);
  if (!present) return fail(present.error());
  return present->has_value();
}

// A new system file leaves the runtime records empty, and the post-run hook
// writes them over the runtime file: what it held is kept beside it first,
// owned like it and with its mode.
Status keepPreviousRuntimeFile() {
  const std::string runtime = paths::onDisk(paths::kRuntimeConfigFile);
  auto present = statRegularFile(runtime, std::string(paths::kRuntimeConfigFile), FinalLink::Follow);
  if (!present) return fail(present.error());
  if (const std::optional<struct stat>& found = *present; !found.has_value() || found->st_size == 0)
    return {};
  const std::string previous(paths::kPreviousRuntimeFile);
  if (auto kept = store::copyConfigFileKeepingOwner(runtime, paths::onDisk(previous),
                                                    std::string(paths::kRuntimeConfigFile), previous);
      !kept) {
    return kept;
  }
  log::info("Kept the previous runtime file", {{"file", previous}});
  return {};
}

// The copy has to succeed before a new system file is made, because the post-run save will
// overwrite the old records.
Status createDefaultSystemFile(store::ConfigService& config) {
  if (auto kept = keepPreviousRuntimeFile(); !kept) return kept;
  return config.NewCreateFileWithDefaultCipher(std::string(paths::kSystemConfigFile));
}
}  // namespace

Result<store::FileLock> acquireConfigLock(std::chrono::milliseconds wait) {
  // A person at a terminal learns at once who holds the lock instead of
  // watching nothing happen for the whole wait.
  std::function<void(pid_t)> reportHolder = [wait](pid_t holder) {
    showProgress(fmt::format("Waiting up to {}s for the configuration lock, held by process {}...",
                             std::chrono::duration_cast<std::chrono::seconds>(wait).count(), holder));
  };
  // With no wait at all there is nothing to watch.
  return store::FileLock::acquire(paths::resolve(kConfigLockFile), wait, std::string(kConfigLockFile),
                                  wait > std::chrono::milliseconds::zero() ? reportHolder : nullptr);
}

Status preLoading(const cli::Invocation& inv, store::ConfigService& config, ConfigRun& run) {
  log::info("preLoading");
  if (!run.lock) {
    auto locked = acquireConfigLock(inv.mode().lockTimeout.value_or(kConfigLockWait));
    if (!locked) return fail(locked.error());
    run.lock.emplace(std::move(*locked));
  }
  store::removeOwnLeftoverTemporaries();

  const std::string systemFile(paths::kSystemConfigFile);
  if (auto finished =
          store::finishKeyChange(paths::onDisk(systemFile), paths::onDisk(paths::kRuntimeConfigFile));
      !finished) {
    return finished;
  }
  auto systemExists = exists(systemFile);
  if (!systemExists) return fail(systemExists.error());
  if (!*systemExists) {
    log::info("msg", {{"Config file does not exist. Creating a new one.", systemFile}});
    return createDefaultSystemFile(config);
  }
  if (auto loaded = config.LoadSystemConfig(systemFile); !loaded) return loaded;

  model::System system = config.GetSystemModel();
  auto checked = store::CheckingMasterKey(system.MasterKey, system.Token, system.Cipher,
                                          store::paddingModeOf(system.Padding));
  if (!checked) {
    // A refusal ends the process at once; the entry point decides its status.
    if (!scripted::ask(inv, kRecreateQuestion, scripted::assumedAnswer(inv.mode())))
      return fail(Error::exitNow(0));
    return createDefaultSystemFile(config);
  }

  const std::string runtimeFile(paths::kRuntimeConfigFile);
  auto runtimeExists = exists(runtimeFile);
  if (!runtimeExists) return fail(runtimeExists.error());
  if (!*runtimeExists) return {};
  return config.LoadRuntimeConfig(runtimeFile);
}

Status postSaving(const cli::Invocation& /*inv*/, store::ConfigService& config, ConfigRun& run) {
  // Given up when the hook returns, whatever it returns.
  const std::optional<store::FileLock> held = std::exchange(run.lock, std::nullopt);
  log::info("postSaving");
  // Saved before the settings are validated, so incomplete settings are kept as well; completeness
  // decides only about the restart.
  if (auto saved = config.SaveToFile(std::string(paths::kRuntimeConfigFile), false); !saved) return saved;

  if (!config.GetDrovikModel().Validate()) return {};
  log::info("Drovik validatation is ok!");
  if (!config.GetAMQPModel().Validate()) return {};
  log::info("AMQP validatation is ok!");
  log::info("All configurations are good. You can restart the systemd service kiv.service now.");
  // The save has already succeeded, so a failed restart is logged and the hook still returns
  // success. The lock stays held until systemctl has ended, because RestartService waits for it.
  if (auto restarted = RestartService(); !restarted) log::error("msg", {{"error", restarted.error()}});
  return {};
}

Status RestartService() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // File actions run in order, so stdout already points to /dev/null when stderr is made a copy of
  // it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The tool ignores SIGPIPE for itself; the service manager gets the usual one.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Without this flag the signal set above has no effect and the child would inherit the ignored
  // SIGPIPE.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  char bash[] = "bash";
  char dashC[] = "-c";
  char command[] = "systemctl restart kiv.service";
  char* argv[] = {bash, dashC, command, nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc and not errno goes into the error below.
  int rc = ::posix_spawnp(&pid, bash, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail(errnoError("exec: \"bash\"", rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errnoError("wait for bash"));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  // Without WUNTRACED, a child that did not exit was ended by a signal, so WTERMSIG is valid here.
  return fail(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
}

}  // namespace kiv
