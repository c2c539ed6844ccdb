#pragma once

#include <memory>

#include "cli/command.hpp"

namespace kiv {

// "export": both configuration files into a tar archive, the master key
// encrypted under the operator's key. Failures are returned, not printed.
std::unique_ptr<cli::Command> NewExportCommand();

}  // namespace kiv
