#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::store {

using KeyValues = std::map<std::string, std::string>;

// Reads `key=value` lines: "//" and "#" lines, lines without "=" and lines
// with an empty key are skipped; key and value are trimmed; the first "="
// splits; a later duplicate wins. A CR before LF is dropped. A line of 64 KiB
// or more fails the whole read.
Result<KeyValues> loadFromReader(std::istream& reader);

inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Fails when a line of `text` is one loadFromReader refuses, naming its key;
// `shownPath` names the file in the message.
Status checkLineLengths(std::string_view text, std::string_view shownPath);

// Lexically cleaned (".", "..", repeated and trailing separators resolved).
std::string cleanPath(std::string_view path);
// Where a real location ("/etc/KIVSystem") lives on disk, cleaned first.
std::string onDisk(std::string_view realPath);

}  // namespace kiv::store
