#pragma once

#include <string>
#include <string_view>

namespace kiv {

// The text as one double-quoted string with backslash escapes, as Go's "%q"
// prints it: quotes, backslashes, \a \b \f \n \r \t \v, other control
// characters and invalid UTF-8 bytes as \xNN, other non-printable runes as \uNNNN.
std::string goQuote(std::string_view text);

// The text for a terminal: what goQuote escapes, less the quotes around it and
// the escaping of '"' and '\\', so that printable text comes through as it is
// and control characters show as escapes instead of acting.
std::string escapeControls(std::string_view text);

}  // namespace kiv
