#include "commands/args.hpp"

#include <fmt/format.h>

#include <ostream>

#include "commands/action_outcome.hpp"
#include "commands/output_mode.hpp"
#include "log/log.hpp"
#include "model/print.hpp"
#include "store/config_service.hpp"
#include "store/kv_format.hpp"

namespace kiv {
namespace {
void printArguments(const store::ConfigService& config, const cli::Invocation& inv) {
  const auto& values = config.ListValues();
  std::ostream& out = inv.out();
  if (inv.mode().json()) {
    nlohmann::ordered_json arguments = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values) arguments[key] = value;
    if (auto printed = printJson({{"arguments", std::move(arguments)}}, out); !printed) {
      log::error("Failed to print arguments", {{"error", printed.error()}});
    }
    return;
  }
  std::vector<std::string> keys;
  keys.reserve(values.size());
  for (const auto& [key, value] : values) keys.push_back(key);
  out << model::PrintKVWithFormat("Arguments", values, keys) << std::flush;
}

ActionOutcome listArgsAction(store::ConfigService& config, const cli::Invocation& inv) {
  printArguments(config, inv);
  return {};
}

ActionOutcome setArgsAction(store::ConfigService& config, const cli::Invocation& inv) {
  const std::string key = inv.flag("k");
  const std::string value = inv.flag("v");
  // Only a key that reads back as itself can be checked for reservation, and
  // a line break in the value would write settings of its own into the file.
  if (key.empty() || !store::checkKeyReadsBack(key) || !store::checkLine(key, value))
    return failedInvalidArgument();
  // The Amqp record's keys are the record's: a copy in the table would be
  // written a second time and undo the record's value at the next read.
  if (!store::ConfigService::CheckPermission(key) || store::ConfigService::IsAmqpKey(key)) {
    return failedText(fmt::format("Forbid setting this argument : {}\n\n", key), ErrorKind::Usage);
  }
  config.SetValue(key, value);
  printArguments(config, inv);
  return {};
}

ActionOutcome delArgsAction(store::ConfigService& config, const cli::Invocation& inv) {
  const std::string key = inv.flag("k");
  if (key.empty()) return failedInvalidArgument();
  config.DeleteValue(key);
  printArguments(config, inv);
  return {};
}

using ArgsAction = ActionOutcome (*)(store::ConfigService&, const cli::Invocation&);

// The action is a plain function pointer and is copied into the lambda, but `config` is captured
// by reference and must outlive the command.
std::unique_ptr<cli::Command> subcommand(store::ConfigService& config, std::string use, std::string shortHelp,
                                         std::vector<cli::FlagSpec> flags, ArgsAction action) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = std::move(use);
  cmd->shortHelp = std::move(shortHelp);
  cmd->flags = std::move(flags);
  cmd->action =
      reportingAction([&config, action](const cli::Invocation& inv) { return action(config, inv); });
  return cmd;
}
}  // namespace

std::unique_ptr<cli::Command> NewArgsCommand(store::ConfigService& config) {
  // The third member is false because these flags carry a value. Their names must match the
  // strings the actions pass to inv.flag.
  const cli::FlagSpec keyFlag{"k", 0, false, "", "The key for argument"};
  const cli::FlagSpec valueFlag{"v", 0, false, "", "The value for argument"};
  auto args = std::make_unique<cli::Command>();
  args->use = "args <subcommand>";
  args->shortHelp = "Add additional arguments of KIV service";
  args->add(subcommand(config, "list", "List all additional arguments of KIV service.", {}, listArgsAction));
  args->add(subcommand(config, "set", "Set the value of one argument for KIV service.", {keyFlag, valueFlag},
                       setArgsAction));
  args->add(subcommand(config, "del", "Delete one argument of KIV service.", {keyFlag}, delArgsAction));
  return args;
}

}  // namespace kiv
