#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::testing {

bool contains(std::string_view text, std::string_view part);

// The first raw control byte in `text` (C0 but line feed and tab, DEL, C1 as
// UTF-8 or as a lone byte), or npos: what must never reach a terminal.
std::size_t rawControlAt(std::string_view text);

// Fails the running test for each of a run's two streams that holds a raw
// control byte, showing where.
void expectNoRawControl(std::string_view out, std::string_view err);

}  // namespace kiv::testing
