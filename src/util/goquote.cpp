/*
 * Writes text with Go-style escapes, with or without the surrounding quotes. appendEscaped
 * consumes the text one UTF-8 sequence at a time: decodeRune validates and measures it, and
 * printableRune decides whether a multi-byte one is copied or escaped. goQuote and escapeControls
 * share that loop and differ in whether quotes and backslashes are escaped.
 */
#include "util/goquote.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kiv {
namespace {

// Length of a valid UTF-8 sequence at the start of `s` and its code point; 0 when invalid.
int decodeRune(std::string_view s, char32_t& rune) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Needs a non-empty text, which the loop in appendEscaped guarantees.
  unsigned char b0 = byte(0);
  // The leading bits give the length. A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up
  // cannot start a sequence and gives 0.
  int length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || s.size() < static_cast<size_t>(length)) return 0;
  if (length == 1) {
    rune = b0;
    return 1;
  }
  // Keeps the payload bits of the first byte: mask 0x1F for length 2, 0x0F for 3, 0x07 for 4. C3
  // A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
  rune = b0 & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // The smallest code point each length may encode, indexed by length. It refuses overlong forms:
  // C0 80 decodes to 0, which is below 0x80. Surrogates are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[length] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return length;
}

bool printableRune(char32_t rune) {
  if (rune < 0xA0) return false;  // C1 controls; ASCII is handled by the caller
  if (rune == 0xAD || rune == 0xFEFF || rune == 0xFFFD + 1 || rune == 0xFFFE || rune == 0xFFFF) return false;
  // Line and paragraph separators and the controls that change text direction, which could reorder
  // what a terminal shows.
  if (rune >= 0x2028 && rune <= 0x202E) return false;
  if (rune >= 0x2060 && rune <= 0x206F) return false;
  if (rune >= 0xE000 && rune <= 0xF8FF) return false;  // private use
  return true;
}

// Go's quoting rules for the characters between the quotes; with
// `quoteMarks` clear, '"' and '\\' stay as they are.
void appendEscaped(std::string& out, std::string_view text, bool quoteMarks) {
  while (!text.empty()) {
    char32_t rune = 0;
    int width = decodeRune(text, rune);
    // Only one byte is dropped, so decoding resumes at the very next one: FF followed by 'a' gives
    // \xff and then a plain a.
    if (width == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    if (width == 1) {
      switch (rune) {
        case '"': out += quoteMarks ? "\\\"" : "\""; break;
        case '\\': out += quoteMarks ? "\\\\" : "\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune >= 0x20 && rune < 0x7F) out += static_cast<char>(rune);
          else out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
      }
    } else if (printableRune(rune)) {
      out.append(text.substr(0, width));
    } else if (rune < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
    }
    text.remove_prefix(width);
  }
}

}  // namespace

std::string goQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string escapeControls(std::string_view text) {
  // Most texts have nothing to escape.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return std::string(text);
  // Text with any non-ASCII byte comes this way too, though its printable runes are still copied
  // unchanged.
  std::string out;
  out.reserve(text.size() + 8);
  appendEscaped(out, text, false);
  return out;
}

}  // namespace kiv
