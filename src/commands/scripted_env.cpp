/*
 * Settles yes/no questions from the run's mode or from the console. A PresetAnswer from
 * assumedAnswer or pinnedAnswer can be passed to ask, which then uses it in place of typed input.
 * When a pin refuses, ask gives no reason itself, so the caller also needs explainPinRefusal.
 * checkPinnedFingerprints has to run before any pin is compared, because pinnedAnswer would treat
 * a malformed pin as an ordinary mismatch.
 */
#include "commands/scripted_env.hpp"

#include <ostream>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "commands/action_outcome.hpp"
#include "commands/output_mode.hpp"
#include "log/log.hpp"
#include "util/fingerprint.hpp"
#include "util/goquote.hpp"
#include "util/text.hpp"

namespace kiv::scripted {
namespace {
// "AB:CD" and "abcd" both come out as "abcd". Length and digits aren't checked here, so any text
// is accepted.
std::string normalisedFingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ':') out += toLowerAscii(c);
  }
  return out;
}
}  // namespace

std::optional<PresetAnswer> assumedAnswer(const cli::RunMode& mode) {
  // Only the exact text "1" counts; "yes" or "true" gives no preset, and the question goes to the
  // console.
  if (mode.value(kAssumeYes) != "1") return std::nullopt;
  return PresetAnswer{true, kAssumeYes};
}

std::optional<PresetAnswer> pinnedAnswer(const cli::RunMode& mode, const char* variable,
                                         std::string_view fingerprint) {
  std::string_view pin = mode.value(variable);
  if (pin.empty()) return std::nullopt;
  // A mismatch is still an answer, a refusal; only the empty optional above means that nobody
  // pinned anything.
  return PresetAnswer{sameFingerprint(pin, fingerprint), variable};
}

Status checkPinnedFingerprints(const cli::RunMode& mode) {
  for (const char* variable : {kDrovikFingerprint, kAmqpFingerprint}) {
    std::string_view pin = mode.value(variable);
    // The first malformed pin ends the loop, so with both malformed only the Drovik one is
    // reported.
    if (pin.empty() || canonicalFingerprint(pin)) continue;
    return fail(Error(fmt::format("{} is not a SHA-256 fingerprint (64 hexadecimal digits, colons optional): {}",
                                  variable, goQuote(pin)))
                    .withKind(ErrorKind::Usage));
  }
  return {};
}

void explainPinRefusal(const cli::Invocation& inv, const std::optional<PresetAnswer>& pinned,
                       std::string_view offered) {
  // An absent pin and a matching one both leave without a line. The variable's name is needed
  // below, to print it and to look up the pinned value.
  if (!pinned || pinned->agreed || pinned->variable == nullptr) return;
  inv.failures().noteReasonGiven();
  inv.err() << fmt::format("The certificate was refused: {} pins the fingerprint {}, the server offered {}\n",
                           pinned->variable, inv.mode().value(pinned->variable), offered)
            << std::flush;
}

namespace {
// The question's last line, which holds what is asked ("agree(yes):").
std::string_view lastLine(std::string_view question) {
  // Trailing line breaks go first, or the last line would be empty: "Accept?\nagree(yes):\n" gives
  // "agree(yes):". A question made only of line breaks is returned unchanged.
  auto end = question.find_last_not_of('\n');
  if (end == std::string_view::npos) return question;
  question = question.substr(0, end + 1);
  auto start = question.find_last_of('\n');
  return start == std::string_view::npos ? question : question.substr(start + 1);
}

// Wrapping in string_view compares the names' text; comparing the bare pointers would compare
// addresses.
bool isPinVariable(const char* variable) {
  return variable != nullptr &&
         (std::string_view(variable) == kDrovikFingerprint || std::string_view(variable) == kAmqpFingerprint);
}
}  // namespace

bool ask(const cli::Invocation& inv, std::string_view question, std::optional<PresetAnswer> preset) {
  std::ostream& out = consoleOut(inv);
  if (preset) {
    log::info("Question answered from the environment",
              {{"variable", preset->variable}, {"answer", preset->agreed ? "yes" : "no"}});
    // This call shows the question, but its result isn't used: the preset alone decides what is
    // returned below.
    askConsent(question, inv.in(), out, preset->agreed);
    // Nothing was typed to end the question's line; in scripted mode what
    // follows starts a line of its own (the console's bytes stay as they were).
    if (inv.mode().scripted()) out << "\n" << std::flush;
    if (preset->agreed) return true;
    inv.failures().note(ErrorKind::Trust);
    // A pin's refusal is told by explainPinRefusal, with both fingerprints.
    if (!isPinVariable(preset->variable)) {
      scriptedReason(
          inv, fmt::format("{} refused the question {}", preset->variable, goQuote(lastLine(question))));
    }
    return false;
  }
  const std::string answer = GetStringFromStdin(question, inv.in(), out);
  if (isConsent(answer)) return true;
  inv.failures().note(ErrorKind::Trust);
  // The reason goes to the question's own stream there: it starts a line of its own.
  if (inv.mode().json()) out << "\n" << std::flush;
  // Both conditions are needed: text typed just before the input ended is a refusal, and only an
  // empty answer at the end of input counts as none given.
  if (answer.empty() && inv.in().eof()) {
    scriptedReason(
        inv, fmt::format("no answer to the question {}: standard input ended", goQuote(lastLine(question))));
  } else {
    scriptedReason(inv, fmt::format("the question {} was refused", goQuote(lastLine(question))));
  }
  return false;
}

bool sameFingerprint(std::string_view a, std::string_view b) {
  return normalisedFingerprint(a) == normalisedFingerprint(b);
}

std::string secretFrom(const cli::RunMode& mode, std::string flagValue, const char* variable) {
  // An empty flag counts as one not given, so passing "" on the command line still falls back to
  // the variable.
  if (!flagValue.empty()) return flagValue;
  return std::string(mode.value(variable));
}

}  // namespace kiv::scripted
