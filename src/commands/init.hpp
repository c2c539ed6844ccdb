#pragma once

#include <memory>

#include "cli/command.hpp"

namespace kiv {

// "init": re-creates the system file with a fresh master key and the chosen
// cipher settings after the operator agrees.
std::unique_ptr<cli::Command> NewInitCommand();

}  // namespace kiv
