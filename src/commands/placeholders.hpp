#pragma once

// Builders of the commands whose actions are still being written: they carry
// their use lines, help and flags so that help and dispatch are complete.
#include <memory>

#include "cli/command.hpp"

namespace kiv::placeholder {

std::unique_ptr<cli::Command> command(std::string use, std::string shortHelp, std::vector<cli::FlagSpec> flags);

}  // namespace kiv::placeholder
