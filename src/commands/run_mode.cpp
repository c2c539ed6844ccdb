#include "commands/run_mode.hpp"

#include <initializer_list>
#include <string_view>

#include "commands/output_mode.hpp"
#include "commands/scripted_env.hpp"

namespace kiv {
namespace {
std::string_view valueOf(const EnvironmentLookup& lookup, const char* variable) {
  const char* value = lookup(variable);
  return value == nullptr ? std::string_view() : std::string_view(value);
}
}  // namespace

ParsedRunMode parseRunMode(const EnvironmentLookup& lookup) {
  ParsedRunMode parsed;
  cli::RunMode& mode = parsed.mode;
  if (valueOf(lookup, kOutputVariable) == "json") mode.output = cli::OutputMode::Json;
  mode.strictExit = valueOf(lookup, scripted::kStrictExit) == "1";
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
