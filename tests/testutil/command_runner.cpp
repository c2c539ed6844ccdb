/*
 * Runs command actions and hooks in process on string streams, without parsing a command line.
 * Both runners build a TestRun, hand its Run to an Invocation, call the action, and only then copy
 * what the streams collected into the ActionResult.
 */
#include "testutil/command_runner.hpp"

#include <sstream>

namespace kiv::testing {

ActionResult runAction(const cli::Command& command, const std::map<std::string, std::string>& flags,
                       const std::string& input, const std::vector<std::string>& args,
                       const cli::RunMode& mode) {
  std::map<std::string, std::string> values;
  // A bool flag with no default starts as "false". Flags from the caller then replace these
  // values, and a name the command does not declare is passed through unchecked.
  for (const auto& spec : command.flags)
    values[spec.name] = spec.isBool && spec.defaultValue.empty() ? "false" : spec.defaultValue;
  for (const auto& [name, value] : flags) values[name] = value;
  TestRun run(mode, input);
  cli::Invocation inv(values, args, run.run());
  ActionResult result{command.action(inv), "", ""};
  result.out = run.out.str();
  result.err = run.err.str();
  return result;
}

ActionResult runStep(const cli::Action& step, const std::string& input, const cli::RunMode& mode) {
  TestRun run(mode, input);
  cli::Invocation inv({}, {}, run.run());
  ActionResult result{step(inv), "", ""};
  result.out = run.out.str();
  result.err = run.err.str();
  return result;
}

const cli::Command* childNamed(const cli::Command& parent, const std::string& name) {
  for (const auto& child : parent.children) {
    if (child->name() == name) return child.get();
  }
  return nullptr;
}

}  // namespace kiv::testing
