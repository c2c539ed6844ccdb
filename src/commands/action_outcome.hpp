#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

// Most actions report their own failures and end normally, so that the
// post-run hook still writes the configuration back. They hand their failure
// to one adapter instead of printing it at every branch: the adapter prints
// it, logs it and ends the action, and the exit status can tell a script that
// something failed (KIV_STRICT_EXIT) without a byte of output changing.
namespace kiv {

// The log record a failed step leaves, made where the step failed.
struct FailureRecord {
  log::Level level = log::Level::Info;
  std::string msg;
  std::vector<log::Field> fields;
  std::source_location where;
};

// How a step failed: the text the operator sees, printed as it is (it may be
// empty, when a question was refused or a service has already printed its
// report), and the record the log keeps, if any.
struct StepFailure {
  std::string text;
  std::optional<FailureRecord> record;
};

using ActionOutcome = std::expected<void, StepFailure>;
using ReportingAction = std::function<ActionOutcome(const cli::Invocation&)>;

// The error's text and a line break; the step's title as an info record
// without fields ("Step 4: login to Drovik").
std::unexpected<StepFailure> failedStep(const Error& error, std::string_view title,
                                        std::source_location where = std::source_location::current());
// The error's text and a line break; an error record `msg` with the error as field "error".
std::unexpected<StepFailure> failedWith(const Error& error, std::string_view msg,
                                        std::source_location where = std::source_location::current());
// A text printed as it is; nothing logged.
std::unexpected<StepFailure> failedText(std::string text);
// Nothing more to print or log: the operator refused a question, or a
// service already told the operator why.
std::unexpected<StepFailure> failedQuietly();

// Prints the failure on `out`, writes its record and notes it for the exit status.
void reportFailure(const StepFailure& failure, std::ostream& out);

// The action as the command tree runs it: a failure is reported and the
// action ends normally.
cli::Action reportingAction(ReportingAction action);

// Whether anything in this run reported a failure or was refused: an action's
// step, a refused or unanswerable question, a password that broke the policy.
void noteFailure();
bool failureNoted();
void clearNotedFailure();

}  // namespace kiv
