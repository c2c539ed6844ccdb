#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/run.hpp"
#include "util/error.hpp"

namespace kiv::testing {

// One run on strings: the console, the mode a test sets (as the entry point
// would from the environment) and the failure sink.
struct TestRun {
  explicit TestRun(cli::RunMode runMode = {}, const std::string& input = "")
      : in(input), mode(std::move(runMode)) {}
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  cli::RunMode mode;
  cli::FailureSink failures;
  cli::Run run() { return {{out, err, in}, mode, failures}; }
};

struct ActionResult {
  Status status;
  std::string out;
  std::string err;
};

// Runs a command's action directly, with its flags' defaults overlaid by
// `flags` and `input` as the console's input, in `mode`.
ActionResult runAction(const cli::Command& command, const std::map<std::string, std::string>& flags = {},
                       const std::string& input = "", const std::vector<std::string>& args = {},
                       const cli::RunMode& mode = {});

// Runs an action or hook (pre-run hook, post-run hook) the same way.
ActionResult runStep(const cli::Action& step, const std::string& input = "", const cli::RunMode& mode = {});

// The child of `parent` with the given name; nullptr when missing.
const cli::Command* childNamed(const cli::Command& parent, const std::string& name);

}  // namespace kiv::testing
