#pragma once

#include <string>

#include "cli/command.hpp"

namespace kiv::docgen {

// A bash completion script for the tree: subcommands per command path, flags
// per command, help topics after "help", file names for flags whose default is
// a file. It defines _kiv and registers it for `kiv`; it needs nothing from
// the bash-completion package, so it also works when sourced on its own.
std::string bashCompletion(const cli::Command& root);

}  // namespace kiv::docgen
