#pragma once

#include <string>
#include <string_view>

namespace kiv {

// ASCII letters only, whatever the locale: the names compared here (header
// names, JSON member names) are ASCII by their protocols, and other bytes,
// UTF-8 included, must match exactly.
char toLowerAscii(char c);
std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace kiv
