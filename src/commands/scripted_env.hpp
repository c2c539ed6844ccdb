#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "util/error.hpp"

// What a provisioning script may set in the environment instead of typing at
// the console. Every variable is opt-in: with none set, a run behaves and
// prints exactly as an operator at the console sees it. The entry point reads
// them once into the run's mode (commands/run_mode.hpp); what follows reads
// them from there.
namespace kiv::scripted {

inline constexpr const char* kStrictExit = "KIV_STRICT_EXIT";
inline constexpr const char* kAssumeYes = "KIV_ASSUME_YES";
inline constexpr const char* kDrovikFingerprint = "KIV_DROVIK_FINGERPRINT";
inline constexpr const char* kAmqpFingerprint = "KIV_AMQP_FINGERPRINT";
inline constexpr const char* kAdminPass = "KIV_ADMIN_PASS";
inline constexpr const char* kServicePass = "KIV_SA_PASS";
inline constexpr const char* kAmqpPass = "KIV_AMQP_PASS";
inline constexpr const char* kArchiveKey = "KIV_ARCHIVE_KEY";
inline constexpr const char* kLockTimeout = "KIV_LOCK_TIMEOUT";

// An answer that the environment gives to a question, and which variable gave it.
struct PresetAnswer {
  bool agreed = false;
  const char* variable = nullptr;
};

// The answer KIV_ASSUME_YES=1 gives to a yes/no question that is not about a
// certificate; none when it is not set, so the console is asked.
std::optional<PresetAnswer> assumedAnswer(const cli::RunMode& mode);

// The answer a pinned fingerprint (`variable`) gives to the question about a
// certificate with `fingerprint`: agreed exactly when they are equal; none
// when nothing is pinned.
std::optional<PresetAnswer> pinnedAnswer(const cli::RunMode& mode, const char* variable,
                                         std::string_view fingerprint);

// Every pinned fingerprint must be one (64 hexadecimal digits, any case,
// colons optional): a malformed pin is a usage error found before any
// connection, not a refusal after a handshake. The error names the variable.
Status checkPinnedFingerprints(const cli::RunMode& mode);

// When `pinned` is a pinned fingerprint's refusal of a certificate, one line
// on the run's standard error names the variable, the pinned and the offered
// fingerprint, so that a script's log tells why the run stopped. Nothing
// otherwise: a pin is itself opt-in, so the line never shows without one.
void explainPinRefusal(const cli::Invocation& inv, const std::optional<PresetAnswer>& pinned,
                       std::string_view offered);

// Asks `question` on the invocation's console, or takes the preset answer
// (the question is shown all the same, and the log says which variable
// answered, and its line is ended). True only on consent; a refusal, typed,
// preset or for want of input, is noted for the exit status as a refused
// trust decision, and in scripted mode one line on standard error says why.
bool ask(const cli::Invocation& inv, std::string_view question, std::optional<PresetAnswer> preset);

// Fingerprints as the certificate table shows them, compared without regard
// to letter case and colons.
bool sameFingerprint(std::string_view a, std::string_view b);

// A secret flag's value, or when the flag is empty the value `variable` had
// when the run started.
std::string secretFrom(const cli::RunMode& mode, std::string flagValue, const char* variable);

// The variables whose values are secrets. The entry point takes them out of
// the environment once it has read them, so that no program the tool starts
// (the service restart) inherits them, whichever command runs.
inline constexpr const char* kSecretVariables[] = {kAdminPass, kServicePass, kAmqpPass, kArchiveKey};

}  // namespace kiv::scripted
