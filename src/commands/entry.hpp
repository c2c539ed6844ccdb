#pragma once

#include <array>
#include <string>
#include <string_view>

#include "cli/run.hpp"
#include "util/error.hpp"

namespace kiv {

// The flags whose values are secrets: taken out of the process's argument
// memory as soon as the arguments are copied (cli::takeArguments). Every
// command's password or key flag is one of these.
inline constexpr std::array<std::string_view, 4> kSecretFlags = {"admin-pass", "sa-pass", "amqp-pass", "key"};

// The tool's main: prepares the configuration files as root, then runs the
// command tree once. Returns the process exit status.
int toolMain(int argc, char** argv);

Status prepareAsRoot();

// The exit status of a run: 1 for a failed run, 0 otherwise (or the status a
// question's refusal asks for). Under KIV_STRICT_EXIT=1 the kind of what
// failed decides, also for a failure an action reported and ended normally
// (exitStatusFor, commands/action_outcome.hpp), the first in `failures`.
int exitStatusOf(const Status& ran, const cli::RunMode& mode, const cli::FailureSink& failures);

}  // namespace kiv
