#pragma once

#include <string_view>

#include "util/text.hpp"

namespace kiv {

// The member `key` of a JSON object read as the peers' decoders read it: the
// name matches without regard to case and, when several match, the last one
// in the object's order wins (for nlohmann::ordered_json the text's order, as
// if the members had been assigned one after the other). None when `object`
// is not an object, when no member matches, or when the match is null.
template <typename Json>
const Json* jsonMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [name, value] : object.items()) {
    if (equalsIgnoreCase(name, key)) found = &value;
  }
  return found != nullptr && found->is_null() ? nullptr : found;
}

}  // namespace kiv
