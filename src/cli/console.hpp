#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace kiv {

// Shows `msg` as it is (no line break added), reads one line and returns it with
// line feeds, then blanks, removed from both ends. End of input or a read error
// yields what was read so far. Callers agree only on the exact answer "yes".
std::string GetStringFromStdin(std::string_view msg, std::istream& in, std::ostream& out);

inline bool isConsent(std::string_view answer) { return answer == "yes"; }

}  // namespace kiv
