/*
 * Works byte by byte on ASCII, with case folding resting on the single-character functions; both
 * trims return views, so the caller's text must outlive them.
 */
#include "util/text.hpp"

#include <algorithm>

namespace kiv {

char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char toUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string toLowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = toLowerAscii(c);
  return lowered;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return toLowerAscii(x) == toLowerAscii(y); });
}

std::string_view trim(std::string_view text, std::string_view leading, std::string_view trailing) {
  auto first = text.find_first_not_of(leading);
  if (first == std::string_view::npos) return {};
  text.remove_prefix(first);
  auto last = text.find_last_not_of(trailing);
  // When the sets differ, what is left may consist wholly of `trailing` bytes: trimming "ab" with
  // leading "" and trailing "ab" finds no last byte to keep, and the result is empty.
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::string_view trim(std::string_view text, std::string_view set) { return trim(text, set, set); }

bool holdsControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return isControlByte(static_cast<unsigned char>(c)); });
}

}  // namespace kiv
