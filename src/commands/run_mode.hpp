#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/run.hpp"

// The one reading of the scripting variables, where a run starts. Every
// variable is opt-in; a value the tool does not know is ignored.
namespace kiv {

// The value of an environment variable; nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

struct ParsedRunMode {
  cli::RunMode mode;
};

ParsedRunMode parseRunMode(const EnvironmentLookup& lookup);

}  // namespace kiv
