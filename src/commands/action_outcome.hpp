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
  // What a script can do about it (the status under KIV_STRICT_EXIT).
  ErrorKind kind = ErrorKind::Other;
  // One line naming the cause, shown on standard error in the scripted modes
  // (KIV_STRICT_EXIT=1, KIV_OUTPUT=json) only; without it the line is taken
  // from `text` (reasonLineOf).
  std::string reason;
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
// `text` printed as it is (it may be empty); an error record `msg` with
// `fields`, written as from where the step failed; a silent failure's
// `reason` for scripts.
std::unexpected<StepFailure> failedWithRecord(std::string text, std::string_view msg,
                                              std::vector<log::Field> fields, ErrorKind kind,
                                              std::string reason = {},
                                              std::source_location where = std::source_location::current());
// A text printed as it is; nothing logged.
std::unexpected<StepFailure> failedText(std::string text, ErrorKind kind = ErrorKind::Other);
// "invalid argument": a flag value the command cannot take.
std::unexpected<StepFailure> failedInvalidArgument();
// Nothing more to print or log: the operator refused a question (which noted
// it and named the cause), or a service already told the operator why (then
// `reason` names it for scripts).
std::unexpected<StepFailure> failedQuietly(ErrorKind kind = ErrorKind::Other, std::string reason = {});

// The one line of a failure's text a script is shown as its reason: the
// first line names what failed ("Failed to ...", "Can't login Drovik with the
// following:"); when it ends in a colon, what follows is a table whose last
// line holds the peer's answer ("Unauthorized"), and the two are joined.
// Empty when the text is.
std::string reasonLineOf(std::string_view text);

// Prints the failure for a person (on standard error when the output is
// JSON), writes its record and notes it in the run's failure sink; in
// scripted mode the run's standard error ends with one reason line: the
// failure's reason, else the line of its text, unless a question's or pin's
// refusal already named the cause.
void reportFailure(const StepFailure& failure, const cli::Invocation& inv);

// The action as the command tree runs it: a failure is reported and the
// action ends normally.
cli::Action reportingAction(ReportingAction action);
// What reportingAction does with one outcome, for an action that is not kept
// to be run later.
Status reportOutcome(const ActionOutcome& outcome, const cli::Invocation& inv);

// The exit status of each kind of failure in scripted mode (KIV_STRICT_EXIT=1),
// in the spirit of sysexits.h.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 64;      // EX_USAGE: fix the command line or the flags' values
inline constexpr int kExitTrust = 65;      // EX_DATAERR: a certificate, pin or question was refused
inline constexpr int kExitTemporary = 75;  // EX_TEMPFAIL: try again later
inline constexpr int kExitAuth = 77;       // EX_NOPERM: Drovik or the broker refused the credentials
int exitStatusFor(ErrorKind kind);

// The run's standard error, in the scripted modes only: one line naming why a
// run failed where the console says nothing.
void scriptedReason(const cli::Invocation& inv, std::string_view line);

}  // namespace kiv
