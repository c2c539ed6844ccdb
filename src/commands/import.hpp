#pragma once

#include <memory>

#include "cli/command.hpp"

namespace kiv {

// "import": an archive made by export, read with the same operator key, becomes
// this appliance's configuration. Failures are returned, not printed.
std::unique_ptr<cli::Command> NewImportCommand();

}  // namespace kiv
