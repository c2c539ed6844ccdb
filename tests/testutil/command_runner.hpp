#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "util/error.hpp"

namespace kiv::testing {

struct ActionResult {
  Status status;
  std::string out;
};

// Runs a command's action directly, with its flags' defaults overlaid by
// `flags` and `input` as the console's input.
ActionResult runAction(const cli::Command& command, const std::map<std::string, std::string>& flags = {},
                       const std::string& input = "", const std::vector<std::string>& args = {});

// Runs an action or hook (pre-run hook, post-run hook) the same way.
ActionResult runStep(const cli::Action& step, const std::string& input = "");

// The child of `parent` with the given name; nullptr when missing.
const cli::Command* childNamed(const cli::Command& parent, const std::string& name);

}  // namespace kiv::testing
