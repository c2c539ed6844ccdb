#include "util/fingerprint.hpp"

namespace kiv {
namespace {

constexpr std::size_t kDigestBytes = 32;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> canonicalFingerprint(std::string_view text) {
  // Pairs joined by ":" have a colon after every pair but the last; the bare
  // form has none. A colon anywhere else is a typing error, not a fingerprint.
  const bool paired = text.find(':') != std::string_view::npos;
  const std::size_t expected = paired ? kDigestBytes * 3 - 1 : kDigestBytes * 2;
  if (text.size() != expected) return std::nullopt;
  std::string out;
  out.reserve(kDigestBytes * 3 - 1);
  std::size_t step = paired ? 3 : 2;
  for (std::size_t pair = 0; pair < kDigestBytes; ++pair) {
    std::size_t at = pair * step;
    if (!isHexDigit(text[at]) || !isHexDigit(text[at + 1])) return std::nullopt;
    if (paired && pair + 1 < kDigestBytes && text[at + 2] != ':') return std::nullopt;
    if (pair > 0) out += ':';
    out += lower(text[at]);
    out += lower(text[at + 1]);
  }
  return out;
}

}  // namespace kiv
