#include "net/masking.hpp"

#include <array>
#include <cctype>
#include <optional>

#include "util/text.hpp"

namespace kiv::net {
namespace {

constexpr std::array<std::string_view, 3> kSensitiveNames = {
    "Authorization:", "X-Ostrel-Authorization:", "X-Tarsel-Ostrel-Access-Token:"};

// The end of a match of "<name>.+?\r\n" whose name ends at `valueStart`: the
// value is one or more characters other than LF, and the first LF after it
// must be preceded by CR. (std::regex would do this too, but libstdc++'s
// backtracking recurses once per character and overflows the stack on long
// bodies, and every dump up to 1 MiB is masked.)
std::optional<size_t> matchEnd(std::string_view s, size_t valueStart) {
  size_t lf = s.find('\n', valueStart);
  if (lf == std::string_view::npos || lf < valueStart + 2 || s[lf - 1] != '\r') return std::nullopt;
  return lf + 1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skipSpaces(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// --- XML: the text of Password elements -----------------------------------

// The index just past `close` at or after `from`, or npos.
size_t skipPast(std::string_view s, size_t from, std::string_view close) {
  size_t at = s.find(close, from);
  return at == std::string_view::npos ? std::string_view::npos : at + close.size();
}

// The index just past the '>' that ends a tag starting at `from`, quotes respected.
size_t tagEnd(std::string_view s, size_t from) {
  char quote = 0;
  for (size_t i = from; i < s.size(); ++i) {
    if (quote != 0) {
      if (s[i] == quote) quote = 0;
    } else if (s[i] == '"' || s[i] == '\'') {
      quote = s[i];
    } else if (s[i] == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Where the content of the element `qname` ends: the start of its end tag,
// comments and CDATA skipped (a CDATA section may hold a fake end tag); the
// end of the text when the element is never closed.
size_t contentEnd(std::string_view s, size_t from, std::string_view qname) {
  size_t i = from;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    std::string_view rest = s.substr(i);
    if (rest.starts_with("<![CDATA[")) {
      i = skipPast(s, i, "]]>");
    } else if (rest.starts_with("<!--")) {
      i = skipPast(s, i, "-->");
    } else if (rest.starts_with("</") && rest.substr(2).starts_with(qname)) {
      size_t after = skipSpaces(s, i + 2 + qname.size());
      if (after < s.size() && s[after] == '>') return i;
      ++i;
    } else {
      ++i;
    }
    if (i == std::string_view::npos) break;
  }
  return s.size();
}

std::string maskPasswordElements(std::string_view s) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    std::string_view rest = s.substr(i);
    size_t next;
    if (rest.starts_with("<!--")) {
      next = skipPast(s, i, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      next = skipPast(s, i, "]]>");
    } else if (rest.starts_with("<?")) {
      next = skipPast(s, i, "?>");
    } else if (rest.starts_with("<!") || rest.starts_with("</")) {
      next = tagEnd(s, i);
    } else {
      size_t nameEnd = i + 1;
      while (nameEnd < s.size() && !isSpace(s[nameEnd]) && s[nameEnd] != '/' && s[nameEnd] != '>') ++nameEnd;
      std::string_view qname = s.substr(i + 1, nameEnd - i - 1);
      next = tagEnd(s, nameEnd);
      size_t colon = qname.rfind(':');
      std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
      bool selfClosing = next != std::string_view::npos && s[next - 2] == '/';
      if (next != std::string_view::npos && !selfClosing && !qname.empty() &&
          equalsIgnoreCase(local, "Password")) {
        size_t end = contentEnd(s, next, qname);
        out.append(s.substr(copied, next - copied));
        out.append(kMask);
        copied = end;
        next = end;
      }
    }
    if (next == std::string_view::npos) break;
    i = next;
  }
  out.append(s.substr(copied));
  return out;
}

// --- JSON: the values of "token" members ----------------------------------

// The index just past the string whose opening quote is at `open` (npos when
// unterminated) and, in `decoded`, its ASCII text (other characters as '?').
size_t scanString(std::string_view s, size_t open, std::string* decoded) {
  for (size_t i = open + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return i + 1;
    if (c != '\\') {
      if (decoded) decoded->push_back(c);
      continue;
    }
    if (++i >= s.size()) break;
    char e = s[i];
    if (e == 'u' && i + 4 < s.size()) {
      unsigned code = 0;
      bool hex = true;
      for (size_t k = 1; k <= 4; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) hex = false;
      }
      if (hex) {
        code = static_cast<unsigned>(std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16));
        i += 4;
      }
      if (decoded) decoded->push_back(hex && code < 0x80 ? static_cast<char>(code) : '?');
    } else if (decoded) {
      decoded->push_back(e);
    }
  }
  return std::string_view::npos;
}

// The index just past the JSON value starting at `from` (a string, an object
// or array with its nesting, or a bare word), the end of the text at worst.
size_t valueEnd(std::string_view s, size_t from) {
  if (from >= s.size()) return s.size();
  if (s[from] == '"') {
    size_t end = scanString(s, from, nullptr);
    return end == std::string_view::npos ? s.size() : end;
  }
  if (s[from] == '{' || s[from] == '[') {
    int depth = 0;
    for (size_t i = from; i < s.size(); ++i) {
      if (s[i] == '"') {
        size_t end = scanString(s, i, nullptr);
        if (end == std::string_view::npos) return s.size();
        i = end - 1;
      } else if (s[i] == '{' || s[i] == '[') {
        ++depth;
      } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return s.size();
  }
  size_t i = from;
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

std::string maskTokenMembers(std::string_view s) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while ((i = s.find('"', i)) != std::string_view::npos) {
    std::string key;
    size_t end = scanString(s, i, &key);
    if (end == std::string_view::npos) break;
    size_t colon = skipSpaces(s, end);
    if (colon < s.size() && s[colon] == ':' && equalsIgnoreCase(key, "token")) {
      size_t value = skipSpaces(s, colon + 1);
      size_t valueStop = valueEnd(s, value);
      out.append(s.substr(copied, value - copied));
      out.append("\"").append(kMask).append("\"");
      copied = valueStop;
      i = valueStop;
    } else {
      i = end;
    }
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

std::string maskSensitiveHeaders(std::string_view s) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    for (std::string_view name : kSensitiveNames) {
      if (s.compare(i, name.size(), name) != 0) continue;
      auto end = matchEnd(s, i + name.size());
      if (!end) continue;
      out.append(s.substr(copied, i - copied));
      out.append(name.substr(0, name.size() - 1)).append(": ").append(kMask).append("\r\n");
      copied = *end;
      i = *end - 1;
      break;
    }
  }
  out.append(s.substr(copied));
  return out;
}

std::string maskBodySecrets(std::string_view body) { return maskTokenMembers(maskPasswordElements(body)); }

}  // namespace kiv::net
