#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/run.hpp"

// The one reading of the scripting variables, where a run starts. Every
// variable is opt-in; a value the tool does not know is ignored, and told in
// one warning line, so that a typo (KIV_OUTPUT=JSON) does not silently turn
// the scripted mode off.
namespace kiv {

// The value of an environment variable; nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char*)>;

struct ParsedRunMode {
  cli::RunMode mode;
  // One line each ("kiv: ..."), without a line break, for standard error.
  std::vector<std::string> warnings;
};

// `errorIsTerminal`: whether standard error is a terminal, which decides the
// colour of what the JSON mode writes there.
ParsedRunMode parseRunMode(const EnvironmentLookup& lookup, bool errorIsTerminal);

// The longest wait for the lock that KIV_LOCK_TIMEOUT may ask for: a day.
inline constexpr std::chrono::seconds kLongestLockTimeout{86400};

}  // namespace kiv
