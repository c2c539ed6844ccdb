/*
 * Turns the scripting variables into a cli::RunMode and a list of warnings, fetching each one
 * through the caller's lookup. Output, strict exit and lock timeout are interpreted here; the
 * consent, the pins and the secrets are copied unchecked for later code to judge. The output mode
 * has to be settled before the colour, whose rule asks mode.json().
 */
#include "commands/run_mode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <initializer_list>
#include <string_view>

#include "commands/output_mode.hpp"
#include "commands/scripted_env.hpp"
#include "util/goquote.hpp"

namespace kiv {
namespace {
// Unset and set-but-empty both become an empty view, so neither causes a warning. The view points
// into the lookup's own storage and lasts no longer than that.
std::string_view valueOf(const EnvironmentLookup& lookup, const char* variable) {
  const char* value = lookup(variable);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

std::string unknownValue(const char* variable, std::string_view value, std::string_view known) {
  return fmt::format("kiv: {}={} is not a value it knows ({}): it is ignored", variable, goQuote(value), known);
}

// Whole seconds, 0 included (fail at once).
std::optional<std::chrono::seconds> secondsOf(std::string_view text) {
  long long seconds = 0;
  const char* end = text.data() + text.size();
  auto [stopped, error] = std::from_chars(text.data(), end, seconds);
  // Parsing stops at the first character that isn't a digit, so "30s" fails the end check. 86400
  // passes, 86401 and -1 don't, and a number too large for long long comes back as an error.
  if (error != std::errc() || stopped != end || seconds < 0 || seconds > kLongestLockTimeout.count())
    return std::nullopt;
  return std::chrono::seconds(seconds);
}
}  // namespace

ParsedRunMode parseRunMode(const EnvironmentLookup& lookup, bool errorIsTerminal) {
  ParsedRunMode parsed;
  cli::RunMode& mode = parsed.mode;
  if (std::string_view output = valueOf(lookup, kOutputVariable); output == "json") {
    mode.output = cli::OutputMode::Json;
  } else if (!output.empty() && output != "text") {
    parsed.warnings.push_back(unknownValue(kOutputVariable, output, "json or text"));
  }

  if (std::string_view strict = valueOf(lookup, scripted::kStrictExit); strict == "1") {
    mode.strictExit = true;
  } else if (!strict.empty() && strict != "0") {
    parsed.warnings.push_back(unknownValue(scripted::kStrictExit, strict, "1 or 0"));
  }

  // NO_COLOR, the common convention: any non-empty value. A script's JSON
  // run writes the report to standard error, which it reads as text unless
  // that is a terminal; the console run keeps its colour wherever it goes.
  mode.colour = valueOf(lookup, "NO_COLOR").empty() && (!mode.json() || errorIsTerminal);

  if (std::string_view timeout = valueOf(lookup, scripted::kLockTimeout); !timeout.empty()) {
    mode.lockTimeout = secondsOf(timeout);
    // This tests for a value, not for zero, so "0" is accepted without a warning.
    if (!mode.lockTimeout) {
      parsed.warnings.push_back(unknownValue(
          scripted::kLockTimeout, timeout,
          fmt::format("whole seconds from 0 to {}", kLongestLockTimeout.count())));
    }
  }

  for (const char* variable :
       {scripted::kAssumeYes, scripted::kDrovikFingerprint, scripted::kAmqpFingerprint}) {
    if (const char* value = lookup(variable)) mode.given.emplace(variable, value);
  }
  // The copies have to be taken now: the entry point removes these variables afterwards, and a
  // later lookup would find nothing.
  for (const char* variable : scripted::kSecretVariables) {
    if (const char* value = lookup(variable)) mode.given.emplace(variable, value);
  }
  return parsed;
}

}  // namespace kiv
