#pragma once

#include <string>
#include <vector>

#include "cli/run.hpp"
#include "store/config_service.hpp"
#include "util/error.hpp"

// KIV_OUTPUT=json show: a script's look at the appliance (a provisioning
// tool's check mode, its every idempotent run) must leave the appliance as it
// found it. Such a run prepares no file, takes no lock, asks nothing, writes
// no log record and saves nothing; a fresh or damaged system file shows as
// "initialised": false instead of leading to the re-create question.
namespace kiv {

// Whether the words select `show` in the JSON mode.
bool readsStateOnly(const cli::RunMode& mode, const std::vector<std::string>& args);

// Loads both files into `config` as they are on disk, changing nothing: the
// system file when its master key fits its check token (otherwise `config`
// keeps its empty records), then the runtime file when there is one.
Status loadStateReadOnly(store::ConfigService& config);

}  // namespace kiv
