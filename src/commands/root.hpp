#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "util/error.hpp"

namespace kiv {

// The root command "kiv <subcommand>" with its hooks and every subcommand.
std::unique_ptr<cli::Command> NewRootCommand(const std::string& version);

// Starts the log under `dir` and runs the command tree once on `args`.
Status Execute(const std::string& version, const std::string& dir, const std::vector<std::string>& args);

}  // namespace kiv
