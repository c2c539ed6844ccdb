#pragma once

#include <pugixml.hpp>

#include "util/error.hpp"
#include "util/reply_budget.hpp"

namespace kiv {

// The one way a peer's XML becomes a document. Every element needs a "<" and
// every attribute a "=", so their count bounds the nodes the parser would
// build (text nodes lie between tags); a document with more than its budget
// is refused before anything is built. The parse result says whether the
// text was XML.
Result<pugi::xml_parse_result> loadPeerXml(pugi::xml_document& into, const PeerDocument& document);

}  // namespace kiv
