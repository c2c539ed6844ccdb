#include "commands/action_outcome.hpp"

#include <ostream>

namespace kiv {
namespace {
bool& noted() {
  static bool failed = false;
  return failed;
}
}  // namespace

std::unexpected<StepFailure> failedStep(const Error& error, std::string_view title, std::source_location where) {
  return std::unexpected(
      StepFailure{error.message() + "\n", FailureRecord{log::Level::Info, std::string(title), {}, where}});
}

std::unexpected<StepFailure> failedWith(const Error& error, std::string_view msg, std::source_location where) {
  return std::unexpected(StepFailure{error.message() + "\n",
                                     FailureRecord{log::Level::Error, std::string(msg), {{"error", error}}, where}});
}

std::unexpected<StepFailure> failedText(std::string text) {
  return std::unexpected(StepFailure{std::move(text), std::nullopt});
}

std::unexpected<StepFailure> failedQuietly() { return failedText(""); }

void reportFailure(const StepFailure& failure, std::ostream& out) {
  noteFailure();
  if (!failure.text.empty()) out << failure.text << std::flush;
  if (const auto& record = failure.record) log::logger().write(record->level, record->msg, record->fields, record->where);
}

cli::Action reportingAction(ReportingAction action) {
  return [action = std::move(action)](const cli::Invocation& inv) -> Status {
    if (auto done = action(inv); !done) reportFailure(done.error(), inv.out());
    return {};
  };
}

void noteFailure() { noted() = true; }
bool failureNoted() { return noted(); }
void clearNotedFailure() { noted() = false; }

}  // namespace kiv
