#include "commands/upgrade.hpp"

namespace kiv {

std::unique_ptr<cli::Command> NewUpgradeCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "upgrade";
  cmd->shortHelp = "Upgrade the Lumtra";
  cmd->flags = {{"admin-user", 0, false, "",
                 "The system administrator username of Drovik. Domain suffix is required, e.g. administrator@system"},
                {"admin-pass", 0, false, "", "The system administrator password of Drovik"}};
  cmd->action = [](const cli::Invocation&) -> Status { return {}; };
  return cmd;
}

}  // namespace kiv
