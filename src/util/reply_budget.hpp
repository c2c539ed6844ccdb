#pragma once

#include <cstdint>
#include <string_view>

namespace kiv {

// What one reply of a peer may cost: the bytes of its body once decoded (a
// compressed body is decoded only this far), and how many values its
// document may hold (JSON values and member names, XML elements and
// attributes), counted before any of them is built. Every exchange takes one
// that fits what it expects; bytes and values together bound the memory a
// reply can take, however it is shaped.
struct ReplyBudget {
  std::uint64_t bytes = 0;
  std::uint64_t values = 0;

  bool operator==(const ReplyBudget&) const = default;
};

// A peer's document with what it may cost: the text, where it came from
// (named by a refusal) and how many values it may hold.
struct PeerDocument {
  std::string_view text;
  std::string_view source;
  std::uint64_t maxValues = 0;
};

}  // namespace kiv
