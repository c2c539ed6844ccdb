#include "commands/args.hpp"

#include <fmt/format.h>

#include <ostream>

#include "commands/action_outcome.hpp"
#include "commands/root.hpp"
#include "model/print.hpp"
#include "store/config_service.hpp"
#include "store/kv_format.hpp"

namespace kiv {
namespace {
void printArguments(std::ostream& out) {
  const auto& values = store::GetConfigService().ListValues();
  std::vector<std::string> keys;
  for (const auto& [key, value] : values) keys.push_back(key);
  out << model::PrintKVWithFormat("Arguments", values, keys) << std::flush;
}

std::unexpected<StepFailure> invalidArgument() { return failedText(errInvalidArgument.message() + "\n"); }

ActionOutcome listArgsAction(const cli::Invocation& inv) {
  printArguments(inv.out());
  return {};
}

ActionOutcome setArgsAction(const cli::Invocation& inv) {
  const std::string key = inv.flag("k");
  const std::string value = inv.flag("v");
  // Only a key that reads back as itself can be checked for reservation, and
  // a line break in the value would write settings of its own into the file.
  if (key.empty() || !store::checkKeyReadsBack(key) || !store::checkLine(key, value)) return invalidArgument();
  if (!store::ConfigService::CheckPermission(key)) {
    return failedText(fmt::format("Forbid setting this argument : {}\n\n", key));
  }
  store::GetConfigService().SetValue(key, value);
  printArguments(inv.out());
  return {};
}

ActionOutcome delArgsAction(const cli::Invocation& inv) {
  const std::string key = inv.flag("k");
  if (key.empty()) return invalidArgument();
  store::GetConfigService().DeleteValue(key);
  printArguments(inv.out());
  return {};
}

std::unique_ptr<cli::Command> subcommand(std::string use, std::string shortHelp,
                                         std::vector<cli::FlagSpec> flags, ReportingAction action) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->shortHelp = std::move(shortHelp);
  cmd->flags = std::move(flags);
  cmd->action = reportingAction(std::move(action));
  return cmd;
}
}  // namespace

std::unique_ptr<cli::Command> NewArgsCommand() {
  const cli::FlagSpec keyFlag{"k", 0, false, "", "The key for argument"};
  const cli::FlagSpec valueFlag{"v", 0, false, "", "The value for argument"};
  auto args = std::make_unique<cli::Command>();
  args->use = "args <subcommand>";
  args->shortHelp = "Add additional arguments of KIV service";
  args->add(subcommand("list", "List all additional arguments of KIV service.", {}, listArgsAction));
  args->add(subcommand("set", "Set the value of one argument for KIV service.", {keyFlag, valueFlag},
                       setArgsAction));
  args->add(subcommand("del", "Delete one argument of KIV service.", {keyFlag}, delArgsAction));
  return args;
}

}  // namespace kiv
