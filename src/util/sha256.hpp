#pragma once

#include <string>
#include <string_view>

namespace kiv {

// The SHA-256 digest of `bytes` as 64 lower-case hex digits; `separator`
// (":" for certificate fingerprints) goes between the bytes' digit pairs.
std::string sha256Hex(std::string_view bytes, std::string_view separator = {});

}  // namespace kiv
