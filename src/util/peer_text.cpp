/*
 * Copies the text byte by byte, writing each line feed as two characters.
 */
#include "util/peer_text.hpp"

namespace kiv {

std::string onOneLine(const PeerText& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text.bytes()) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kiv
