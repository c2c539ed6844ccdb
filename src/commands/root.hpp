#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "store/config_service.hpp"
#include "util/error.hpp"

namespace kiv {

// The root command "kiv <subcommand>" with its hooks and every subcommand,
// all working on `config`.
std::unique_ptr<cli::Command> NewRootCommand(const std::string& version, store::ConfigService& config);

// Starts the log under `dir` and runs the command tree once on `args`, on
// the process's configuration store (the one place that fetches it), in
// `mode`, noting the run's failures in `failures`.
Status Execute(const std::string& version, const std::string& dir, const std::vector<std::string>& args,
               const cli::RunMode& mode, cli::FailureSink& failures);

}  // namespace kiv
