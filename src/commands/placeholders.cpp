/*
 * Builds a command from its use line, help and flags, with an action that does nothing and returns
 * success.
 */
#include "commands/placeholders.hpp"

namespace kiv::placeholder {

std::unique_ptr<cli::Command> command(std::string use, std::string shortHelp, std::vector<cli::FlagSpec> flags) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->shortHelp = std::move(shortHelp);
  cmd->flags = std::move(flags);
  cmd->action = [](const cli::Invocation&) -> Status { return {}; };
  return cmd;
}

}  // namespace kiv::placeholder
