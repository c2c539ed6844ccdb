#pragma once

#include <iosfwd>
#include <map>
#include <optional>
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

// The key loadFromReader takes from one line (without its LF), or nothing for
// a comment, a line without "=" or an empty key.
std::optional<std::string_view> keyOfLine(std::string_view line);

// What a save writes as it is, key and value, holds no control character: a
// line break would add a line that the next read takes as a setting of its own.
Status checkLine(std::string_view key, std::string_view value);
// A key that reads back as itself: no "=", no surrounding blanks, not empty,
// not the start of a comment, and no control character.
Status checkKeyReadsBack(std::string_view key);

// Fails, naming the first such line ("line 3: ..."), when a line that
// loadFromReader takes holds a key or a value that a save could not write
// back (checkLine): taken, it would make the next save fail or change it.
Status checkLinesWriteBack(std::string_view text);

// The text a save writes before the "=" of `key`'s line, such that
// loadFromReader takes the key back unchanged.
std::string keyLineStart(std::string_view key);

inline constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024;

// Fails when a line of `text` is one loadFromReader refuses, naming its key;
// `shownPath` names the file in the message.
Status checkLineLengths(std::string_view text, std::string_view shownPath);

}  // namespace kiv::store
