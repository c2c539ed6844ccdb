#include "commands/scripted_env.hpp"

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "commands/action_outcome.hpp"
#include "log/log.hpp"
#include "util/text.hpp"

namespace kiv::scripted {
namespace {
std::string_view variableValue(const char* variable) {
  const char* value = std::getenv(variable);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

std::string normalisedFingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ':') out += toLowerAscii(c);
  }
  return out;
}

std::map<std::string, std::string, std::less<>>& takenSecrets() {
  static std::map<std::string, std::string, std::less<>> taken;
  return taken;
}
}  // namespace

bool strictExit() { return variableValue(kStrictExit) == "1"; }

std::optional<PresetAnswer> assumedAnswer() {
  if (variableValue(kAssumeYes) != "1") return std::nullopt;
  return PresetAnswer{true, kAssumeYes};
}

std::optional<PresetAnswer> pinnedAnswer(const char* variable, std::string_view fingerprint) {
  std::string_view pin = variableValue(variable);
  if (pin.empty()) return std::nullopt;
  return PresetAnswer{sameFingerprint(pin, fingerprint), variable};
}

void explainPinRefusal(const std::optional<PresetAnswer>& pinned, std::string_view offered) {
  if (!pinned || pinned->agreed || pinned->variable == nullptr) return;
  std::cerr << fmt::format("The certificate was refused: {} pins the fingerprint {}, the server offered {}\n",
                           pinned->variable, variableValue(pinned->variable), offered)
            << std::flush;
}

bool ask(const cli::Invocation& inv, std::string_view question, std::optional<PresetAnswer> preset) {
  std::optional<bool> presetAgreed;
  if (preset) {
    presetAgreed = preset->agreed;
    log::info("Question answered from the environment",
              {{"variable", preset->variable}, {"answer", preset->agreed ? "yes" : "no"}});
  }
  bool agreed = askConsent(question, inv.in(), inv.out(), presetAgreed);
  if (!agreed) noteFailure();
  return agreed;
}

bool sameFingerprint(std::string_view a, std::string_view b) {
  return normalisedFingerprint(a) == normalisedFingerprint(b);
}

std::string secretFrom(std::string flagValue, const char* variable) {
  if (!flagValue.empty()) return flagValue;
  if (auto taken = takenSecrets().find(variable); taken != takenSecrets().end()) return taken->second;
  return std::string(variableValue(variable));
}

void takeSecretsFromEnvironment() {
  for (const char* variable : {kAdminPass, kServicePass, kAmqpPass, kArchiveKey}) {
    if (const char* value = std::getenv(variable)) takenSecrets()[variable] = value;
    ::unsetenv(variable);
  }
}

}  // namespace kiv::scripted
