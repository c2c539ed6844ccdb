#include "commands/action_outcome.hpp"

#include <fmt/format.h>

#include <ostream>

#include "util/peer_text.hpp"
#include "util/text.hpp"

namespace kiv {

std::unexpected<StepFailure> failedStep(const Error& error, std::string_view title,
                                        std::source_location where) {
  return std::unexpected(StepFailure{error.message() + "\n",
                                     FailureRecord{log::Level::Info, std::string(title), {}, where},
                                     error.kind(), ""});
}

std::unexpected<StepFailure> failedWith(const Error& error, std::string_view msg, std::source_location where) {
  return failedWithRecord(error.message() + "\n", msg, {{"error", error}}, error.kind(), "", where);
}

std::unexpected<StepFailure> failedWithRecord(std::string text, std::string_view msg,
                                              std::vector<log::Field> fields, ErrorKind kind,
                                              std::string reason, std::source_location where) {
  return std::unexpected(StepFailure{
      std::move(text), FailureRecord{log::Level::Error, std::string(msg), std::move(fields), where}, kind,
      std::move(reason)});
}

std::unexpected<StepFailure> failedText(std::string text, ErrorKind kind) {
  return std::unexpected(StepFailure{std::move(text), std::nullopt, kind, ""});
}

std::unexpected<StepFailure> failedInvalidArgument() {
  return failedText("invalid argument\n", ErrorKind::Usage);
}

std::unexpected<StepFailure> failedQuietly(ErrorKind kind, std::string reason) {
  return std::unexpected(StepFailure{"", std::nullopt, kind, std::move(reason)});
}

namespace {
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}
}  // namespace

std::string reasonLineOf(std::string_view text) {
  const auto lines = nonEmptyLines(text);
  if (lines.empty()) return {};
  if (lines.size() == 1 || !lines.front().ends_with(':')) return std::string(lines.front());
  return fmt::format("{} {}", lines.front(), lines.back());
}

void reportFailure(const StepFailure& failure, const cli::Invocation& inv) {
  inv.failures().note(failure.kind);
  if (!failure.text.empty()) inv.personal() << failure.text << std::flush;
  if (!failure.reason.empty()) {
    scriptedReason(inv, failure.reason);
  } else if (!inv.failures().reasonGiven()) {
    if (auto line = reasonLineOf(failure.text); !line.empty()) scriptedReason(inv, line);
  }
  if (const auto& record = failure.record)
    log::logger().write(record->level, record->msg, record->fields, record->where);
}

cli::Action reportingAction(ReportingAction action) {
  return [action = std::move(action)](const cli::Invocation& inv) { return reportOutcome(action(inv), inv); };
}

Status reportOutcome(const ActionOutcome& outcome, const cli::Invocation& inv) {
  if (!outcome) reportFailure(outcome.error(), inv);
  return {};
}

int exitStatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Usage:
      return kExitUsage;
    case ErrorKind::Trust:
      return kExitTrust;
    case ErrorKind::Auth:
      return kExitAuth;
    case ErrorKind::Temporary:
      return kExitTemporary;
    case ErrorKind::Other:
      break;
  }
  // Reached for Other and for a value outside the enumeration.
  return kExitFailure;
}

void scriptedReason(const cli::Invocation& inv, std::string_view line) {
  if (!inv.mode().scripted()) return;
  inv.failures().noteReasonGiven();
  // Parts of the line come from outside (an error's text, a pinned value):
  // standard error is the escaping sink, which shows their control bytes as
  // escapes; only a line feed passes it, so the line is shown as a peer's
  // text is, and the reason stays one line.
  inv.err() << fmt::format("kiv: {}\n", PeerText(line)) << std::flush;
}

}  // namespace kiv
