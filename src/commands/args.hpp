#pragma once

#include <memory>

#include "cli/command.hpp"

namespace kiv {

// "args list|set|del": the additional arguments of the service. Reserved keys
// (those of the System and Drovik records) cannot be set.
std::unique_ptr<cli::Command> NewArgsCommand();

}  // namespace kiv
