#pragma once

#include <memory>

#include "cli/command.hpp"
#include "store/config_service.hpp"

namespace kiv {

// "args list|set|del": the additional arguments of the service, kept in
// `config`. Reserved keys (those of the System and Drovik records) cannot be set.
std::unique_ptr<cli::Command> NewArgsCommand(store::ConfigService& config);

}  // namespace kiv
