#include "commands/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "cli/secret_arguments.hpp"
#include "cli/terminal_sink.hpp"
#include "commands/action_outcome.hpp"
#include "commands/root.hpp"
#include "commands/run_mode.hpp"
#include "commands/scripted_env.hpp"
#include "commands/state_reading.hpp"
#include "util/accounts.hpp"
#include "util/paths.hpp"

namespace kiv {

namespace {
// A descriptor 0, 1 or 2 left closed by the caller would be the next file
// opened (the log, the lock), and what is meant for the terminal (a table
// with passwords, the error report) would be written into that file.
bool openStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is taken, and the lower ones are open.
    if (::open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}
}  // namespace

Status prepareAsRoot() {
  for (auto file : {paths::kSystemConfigFile, paths::kRuntimeConfigFile}) {
    if (auto prepared = PrepareFileForKiv(paths::resolve(file), std::string(file)); !prepared)
      return prepared;
  }
  // The service account runs kiv too and must be able to take the lock, also
  // when a run of an earlier version left it to root.
  auto lock = openFileForKiv(paths::resolve(paths::kConfigLockFile), O_RDONLY,
                             ExistingFile::GiveToServiceAccount, std::string(paths::kConfigLockFile));
  if (!lock) return fail(lock.error());
  return {};
}

int toolMain(int argc, char** argv) {
  // Nothing can be reported without the standard descriptors.
  if (!openStandardDescriptors()) return 1;
  // Every byte for the terminal from here on passes the escaping.
  cli::TerminalSinks sinks;
  // A closed output (a dropped session, a pager quit early) must not end the
  // run between a change in Drovik and the save that records it: writes fail
  // instead, and the run goes on.
  std::signal(SIGPIPE, SIG_IGN);
  // The one reading of the run's variables; the run carries what it found.
  const ParsedRunMode parsed =
      parseRunMode([](const char* name) { return std::getenv(name); }, ::isatty(STDERR_FILENO) == 1);
  for (const std::string& warning : parsed.warnings) std::cerr << warning << "\n" << std::flush;
  for (const char* secret : scripted::kSecretVariables) ::unsetenv(secret);
  const cli::RunMode& mode = parsed.mode;
  cli::FailureSink failures;
  const std::vector<std::string> args = cli::takeArguments(argc, argv, kSecretFlags);
  if (IsRootUser() && !readsStateOnly(mode, args)) {
    if (auto prepared = prepareAsRoot(); !prepared) {
      (mode.json() ? std::cerr : std::cout) << prepared.error().message() << "\n" << std::flush;
      return 1;
    }
  }
  auto ran = Execute(KIV_VERSION, std::string(paths::kWorkingDir), args, mode, failures);
  return exitStatusOf(ran, mode, failures);
}

int exitStatusOf(const Status& ran, const cli::RunMode& mode, const cli::FailureSink& failures) {
  const int status = ran ? 0 : ran.error().isExitRequest() ? ran.error().exitStatus() : kExitFailure;
  if (!mode.strictExit) return status;
  // Actions report their failures and end normally; a script that asks for
  // it learns of them, and of what it can do about them, from the status.
  if (status == 0) return failures.noted() ? exitStatusFor(failures.kind()) : 0;
  if (ran.error().isExitRequest()) return failures.noted() ? exitStatusFor(failures.kind()) : status;
  return exitStatusFor(ran.error().kind());
}

}  // namespace kiv
