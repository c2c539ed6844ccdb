#pragma once

// The command tree as the documentation sees it: every command with its path
// below the root, children in the order help lists them.
#include <string>
#include <vector>

#include "cli/command.hpp"

namespace kiv::docgen {

struct Node {
  const cli::Command* command;
  std::string path;  // "" for the root, "k8s-cluster set-address" below it
};

// The root first, then every command depth first, siblings sorted by name.
std::vector<Node> walk(const cli::Command& root);

// Children sorted by name, as the usage text lists them.
std::vector<const cli::Command*> sortedChildren(const cli::Command& command);

// The short help on one line: line breaks and tabs folded into single blanks.
std::string oneLine(const std::string& text);

}  // namespace kiv::docgen
