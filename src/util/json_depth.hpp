#pragma once

#include <string_view>

namespace kiv {

// How deeply a peer's JSON may nest arrays and objects. The parser builds a
// value for every level, so a reply of a few MiB of '[' would take GiBs of
// memory; the documents this tool reads nest a few levels.
inline constexpr int kMaxJsonDepth = 64;

// Whether `text` opens more than kMaxJsonDepth arrays and objects inside one
// another, brackets inside strings not counted. Checked before parsing.
bool jsonNestsTooDeep(std::string_view text);

}  // namespace kiv
