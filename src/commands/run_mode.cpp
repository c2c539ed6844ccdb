#include "commands/run_mode.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>

#include "commands/output_mode.hpp"
#include "commands/scripted_env.hpp"
#include "util/goquote.hpp"

namespace kiv {
namespace {
std::string_view valueOf(const EnvironmentLookup& lookup, const char* variable) {
  const char* value = lookup(variable);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

std::string unknownValue(const char* variable, std::string_view value, std::string_view known) {
  return fmt::format("kiv: {}={} is not a value it knows ({}): it is ignored", variable, goQuote(value), known);
}
}  // namespace

ParsedRunMode parseRunMode(const EnvironmentLookup& lookup) {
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

  for (const char* variable :
       {scripted::kAssumeYes, scripted::kDrovikFingerprint, scripted::kAmqpFingerprint}) {
    if (const char* value = lookup(variable)) mode.given.emplace(variable, value);
  }
  for (const char* variable : scripted::kSecretVariables) {
    if (const char* value = lookup(variable)) mode.given.emplace(variable, value);
  }
  return parsed;
}

}  // namespace kiv
