/*
 * Scans JSON text once, following only strings and brackets, and stops as soon as the nesting
 * passes the limit; it does not check that the text is well formed.
 */
#include "util/json_depth.hpp"

namespace kiv {

bool jsonNestsTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The 64th open level still passes; the 65th ends the scan.
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace kiv
