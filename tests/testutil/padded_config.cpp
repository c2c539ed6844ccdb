#include "testutil/padded_config.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace kiv::testing {

std::string paddedToSize(std::string text, std::size_t size, std::string_view prefix) {
  constexpr std::size_t kLine = 60000;
  const std::size_t keyBytes = prefix.size() + 8;  // ".000000="
  const std::size_t shortest = keyBytes + 2;       // one value byte and the line break
  if (text.size() + shortest > size) throw std::invalid_argument("no room to pad the configuration text");
  for (int n = 0; text.size() < size; ++n) {
    const std::size_t left = size - text.size();
    // The last line takes what is left, so the one before leaves it enough.
    std::size_t line = left <= kLine ? left : (left - kLine >= shortest ? kLine : kLine / 2);
    text += fmt::format("{}.{:06}=", prefix, n);
    text.append(line - keyBytes - 1, 'x').append(1, '\n');
  }
  return text;
}

}  // namespace kiv::testing
