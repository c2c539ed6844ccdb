#pragma once

#include <string>

#include "cli/command.hpp"

namespace kiv::docgen {

// The manual page kiv(8) in man(7) markup: synopsis and one subsection per
// command with its flags, all taken from the tree, framed by the files, exit
// status and environment that the tool's own code defines.
std::string manPage(const cli::Command& root);

}  // namespace kiv::docgen
