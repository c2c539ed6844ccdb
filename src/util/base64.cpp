/*
 * Converts bytes to base64 text and back. The encoder turns each three bytes into four characters
 * and pads a shorter rest. The decoder uses a table derived from the same alphabet at compile
 * time, collects groups of four characters and stops at the first fault, keeping the bytes of the
 * groups before it.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

namespace kiv {
namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> table{};
  // -1 marks bytes outside the alphabet; 0 would not do, as it is the value of 'A'.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}
constexpr auto kDecode = decodeTable();
}  // namespace

std::string base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into the 6-bit values 19, 22, 5 and 46, giving "TWFu".
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may be left; the missing bits count as zero. "M" gives the values 19 and 16,
  // so "TQ==".
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Base64Decoded base64Decode(std::string_view text) {
  Base64Decoded result;
  std::array<int, 4> group{};
  std::size_t filled = 0;
  std::size_t padding = 0;
  bool finished = false;  // a padded group ends the text
  for (char c : text) {
    // Tested before finished, so that a line break after the padding is still accepted.
    if (c == '\r' || c == '\n') continue;
    if (finished) {
      result.ok = false;
      return result;
    }
    if (c == '=') {
      // Padding may only complete a group of which at least two characters are data.
      if (filled + padding < 2) {
        result.ok = false;
        return result;
      }
      ++padding;
    } else {
      int v = kDecode[static_cast<unsigned char>(c)];
      // Data after '=' within a group is a fault too, as in "TQ=a".
      if (v < 0 || padding > 0) {
        result.ok = false;
        return result;
      }
      group[filled++] = v;
    }
    if (filled + padding == 4) {
      uint32_t bits = (static_cast<uint32_t>(group[0]) << 18) | (static_cast<uint32_t>(group[1]) << 12) |
                      (static_cast<uint32_t>(filled > 2 ? group[2] : 0) << 6) |
                      static_cast<uint32_t>(filled > 3 ? group[3] : 0);
      // Two data characters yield one byte, three yield two and four yield three.
      result.data += static_cast<char>((bits >> 16) & 0xFF);
      if (filled > 2) result.data += static_cast<char>((bits >> 8) & 0xFF);
      if (filled > 3) result.data += static_cast<char>(bits & 0xFF);
      finished = padding > 0;
      filled = padding = 0;
    }
  }
  // The text ended inside a group: "TQ" without its padding is refused, while an empty text is
  // fine.
  if (filled + padding != 0) result.ok = false;
  return result;
}

}  // namespace kiv
