#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// A SHA-256 fingerprint as a person may write it: 64 hexadecimal digits in
// either case, bare or as 32 pairs joined by ":". Gives the form the
// certificate table shows (lower case, pairs joined by ":", 95 characters),
// or none for any other text.
std::optional<std::string> canonicalFingerprint(std::string_view text);

}  // namespace kiv
