#pragma once

#include <string>
#include <string_view>

namespace kiv {

// ASCII letters only, whatever the locale: the names compared here (header
// names, JSON member names) are ASCII by their protocols, and other bytes,
// UTF-8 included, must match exactly.
char toLowerAscii(char c);
char toUpperAscii(char c);
std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// ASCII white space: what isspace takes in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// `text` without its leading bytes found in `leading` and its trailing bytes
// found in `trailing`; a view into `text`.
std::string_view trim(std::string_view text, std::string_view leading, std::string_view trailing);
// The same set at both ends.
std::string_view trim(std::string_view text, std::string_view set = kAsciiSpace);

// An ASCII control character: C0 or DEL. Stored values, URLs and whatever
// reaches a terminal are tested with this one rule.
constexpr bool isControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }
bool holdsControlCharacter(std::string_view text);

}  // namespace kiv
