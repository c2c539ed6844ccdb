#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

#include "util/reply_budget.hpp"

namespace kiv {

// How deeply a peer's JSON may nest arrays and objects; the documents this
// tool reads nest a few levels.
inline constexpr int kMaxJsonDepth = 64;

// Why a peer's JSON was not taken, for callers that word each case their way.
struct PeerJsonFault {
  enum class Kind { Syntax, TooDeep, TooManyValues };
  Kind kind = Kind::Syntax;
  // The parser's message, or the rule that was broken (naming the source and
  // the budget when the document holds too many values).
  std::string text;
};

// The one way a peer's JSON becomes a document. A first pass counts values
// and nesting without building anything and stops at the first past the
// budget, so that a reply of a few MiB of "{}," or "[" cannot take GiBs; only
// a document within both limits is then built.
template <typename Json>
std::expected<Json, PeerJsonFault> parsePeerJson(const PeerDocument& document);

// Whether the text is one JSON document within both limits, checked by the
// first pass alone: nothing is built, so the check costs its bytes.
std::optional<PeerJsonFault> checkPeerJson(const PeerDocument& document);

extern template std::expected<nlohmann::json, PeerJsonFault> parsePeerJson(const PeerDocument&);
extern template std::expected<nlohmann::ordered_json, PeerJsonFault> parsePeerJson(const PeerDocument&);

}  // namespace kiv
