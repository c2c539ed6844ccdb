#include "testutil/text_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::testing {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::size_t rawControlAt(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) return i;
    if (byte == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return i;
    }
    if (byte >= 0x80 && byte <= 0x9f && (i == 0 || static_cast<unsigned char>(text[i - 1]) != 0xc2) &&
        (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80)) {
      return i;
    }
  }
  return std::string_view::npos;
}

void expectNoRawControl(std::string_view out, std::string_view err) {
  for (const std::string_view stream : {out, err}) {
    const std::size_t at = rawControlAt(stream);
    EXPECT_EQ(at, std::string_view::npos) << "raw control byte at " << at << " in:\n" << stream;
  }
}

}  // namespace kiv::testing
