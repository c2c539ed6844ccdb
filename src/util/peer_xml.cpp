/*
 * Counts markup characters in one pass and parses the text only when they fit the budget.
 */
#include "util/peer_xml.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kiv {

Result<pugi::xml_parse_result> loadPeerXml(pugi::xml_document& into, const PeerDocument& document) {
  const auto markers = static_cast<std::uint64_t>(
      std::ranges::count_if(document.text, [](char c) { return c == '<' || c == '='; }));
  // Closing tags count too, so an element with its own end tag uses two.
  if (markers > document.maxValues) {
    return fail(
        fmt::format("the reply of {} holds more than {} elements and attributes, the most read from it",
                    document.source, document.maxValues));
  }
  return into.load_buffer(document.text.data(), document.text.size());
}

}  // namespace kiv
