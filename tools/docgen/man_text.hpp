#pragma once

// The parts of the manual page that the command tree cannot give: which flags
// a command refuses to run without, the questions and how a script answers
// them, the environment, the files and worked examples.
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace kiv::docgen {

struct RequiredFlag {
  std::string name;
  std::string environment;  // a variable that may give the value instead; empty: none
};

// The flags that the command at `path` ("k8s-cluster set-address") checks for
// itself and refuses to run without. The commands check them in their actions
// (connect through the validation of its record), so the tree does not carry it.
std::vector<RequiredFlag> requiredFlags(const std::string& path);

// Names of required flags that `command` does not have; empty when the table
// fits the tree.
std::vector<std::string> unknownRequiredFlags(const std::string& path, const cli::Command& command);

// Sections in man(7) markup, each starting with its .SH line.
std::string questionsSection();
std::string environmentSection();
std::string filesSection();
std::string examplesSection();
// KIV_OUTPUT=json: the keys of each command's document, with an example each.
std::string jsonOutputSection();
// The statuses under KIV_STRICT_EXIT=1, from the tool's own constants.
std::string strictExitTable();

}  // namespace kiv::docgen
