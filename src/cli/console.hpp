#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Shows `msg` as it is (no line break added), reads one line and returns it with
// line feeds, then blanks, removed from both ends. End of input or a read error
// yields what was read so far. Callers agree only on the exact answer "yes".
std::string GetStringFromStdin(std::string_view msg, std::istream& in, std::ostream& out);

inline bool isConsent(std::string_view answer) { return answer == "yes"; }

// A yes/no question. A `preset` answer (a scripted run's) is taken without
// reading input; the question is shown all the same, so that the output reads
// as it does when the answer is typed.
bool askConsent(std::string_view question, std::istream& in, std::ostream& out,
                std::optional<bool> preset = std::nullopt);

// One short line on standard error for a person watching a long step, only
// when standard error is a terminal: scripts and their logs see nothing of it.
// Control characters are shown escaped, since parts of a line may come from a peer.
void showProgress(std::string_view line);

}  // namespace kiv
