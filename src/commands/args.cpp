#include "commands/args.hpp"

#include <fmt/format.h>

#include <ostream>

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

void printInvalidArgument(std::ostream& out) { out << errInvalidArgument.message() << "\n" << std::flush; }

Status listArgsAction(const cli::Invocation& inv) {
  printArguments(inv.out());
  return {};
}

Status setArgsAction(const cli::Invocation& inv) {
  const std::string key = inv.flag("k");
  const std::string value = inv.flag("v");
  // Only a key that reads back as itself can be checked for reservation, and
  // a line break in the value would write settings of its own into the file.
  if (key.empty() || !store::checkKeyReadsBack(key) || !store::checkLine(key, value)) {
    printInvalidArgument(inv.out());
    return {};
  }
  if (!store::ConfigService::CheckPermission(key)) {
    inv.out() << fmt::format("Forbid setting this argument : {}\n", key) << "\n" << std::flush;
    return {};
  }
  store::GetConfigService().SetValue(key, value);
  printArguments(inv.out());
  return {};
}

Status delArgsAction(const cli::Invocation& inv) {
  const std::string key = inv.flag("k");
  if (key.empty()) {
    printInvalidArgument(inv.out());
    return {};
  }
  store::GetConfigService().DeleteValue(key);
  printArguments(inv.out());
  return {};
}

std::unique_ptr<cli::Command> subcommand(std::string use, std::string shortHelp,
                                         std::vector<cli::FlagSpec> flags, cli::Action action) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->shortHelp = std::move(shortHelp);
  cmd->flags = std::move(flags);
  cmd->action = std::move(action);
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
