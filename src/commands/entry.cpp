#include "commands/entry.hpp"

#include <csignal>
#include <iostream>

#include "commands/action_outcome.hpp"
#include "commands/root.hpp"
#include "commands/scripted_env.hpp"
#include "util/accounts.hpp"
#include "util/paths.hpp"

namespace kiv {

Status prepareAsRoot() {
  for (auto file : {paths::kSystemConfigFile, paths::kRuntimeConfigFile}) {
    if (auto prepared = PrepareFileForKiv(paths::resolve(file)); !prepared) return prepared;
  }
  return {};
}

int toolMain(int argc, char** argv) {
  // A closed output (a dropped session, a pager quit early) must not end the
  // run between a change in Drovik and the save that records it: writes fail
  // instead, and the run goes on.
  std::signal(SIGPIPE, SIG_IGN);
  scripted::takeSecretsFromEnvironment();
  if (IsRootUser()) {
    if (auto prepared = prepareAsRoot(); !prepared) {
      std::cout << prepared.error().message() << "\n" << std::flush;
      return 1;
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto ran = Execute(KIV_VERSION, std::string(paths::kWorkingDir), args);
  const int status = ran ? 0 : ran.error().isExitRequest() ? ran.error().exitStatus() : 1;
  // Actions report their failures and end normally; a script that asks for
  // it learns of them from the status.
  if (status == 0 && failureNoted() && scripted::strictExit()) return 1;
  return status;
}

}  // namespace kiv
