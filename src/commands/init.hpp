#pragma once

#include <memory>

#include "cli/command.hpp"
#include "store/config_service.hpp"

namespace kiv {

// "init": re-creates the system file of `config` with a fresh master key and
// the chosen cipher settings after the operator agrees.
std::unique_ptr<cli::Command> NewInitCommand(store::ConfigService& config);

}  // namespace kiv
