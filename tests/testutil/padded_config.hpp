#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::testing {

// `text` (a configuration file's, ending in a line break, its last block the
// additional arguments) with argument lines "<prefix>.000000=xxx..." appended
// until it is exactly `size` bytes; every line stays far below the reader's
// line limit. Throws when `text` is already within 10 bytes of `size`.
std::string paddedToSize(std::string text, std::size_t size, std::string_view prefix = "pad");

}  // namespace kiv::testing
