#pragma once

#include <memory>

#include "cli/command.hpp"
#include "store/config_service.hpp"

namespace kiv {

// "import": an archive made by export, read with the same operator key, becomes
// this appliance's configuration, loaded into `config` and saved. Failures are
// returned, not printed.
std::unique_ptr<cli::Command> NewImportCommand(store::ConfigService& config);

}  // namespace kiv
