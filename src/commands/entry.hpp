#pragma once

#include <string>

#include "util/error.hpp"

namespace kiv {

// The tool's main: prepares the configuration files as root, then runs the
// command tree once. Returns the process exit status.
int toolMain(int argc, char** argv);

Status prepareAsRoot();

}  // namespace kiv
