#pragma once

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/peer_text.hpp"
#include "util/reply_budget.hpp"

// Reading and writing the XML and JSON documents of Drovik's API. XML names
// are matched by their local part in any namespace, JSON member names without
// regard to case (the last of several equal names wins), as Drovik's own
// clients read them.
namespace kiv::drovik {

// --- XML --------------------------------------------------------------------

// A parsed document whose root element has the expected local name.
class XmlDocument {
 public:
  static Result<XmlDocument> parse(const PeerDocument& body, std::string_view rootName);
  pugi::xml_node root() const { return root_; }

 private:
  std::shared_ptr<pugi::xml_document> document_;
  pugi::xml_node root_;
};

std::string_view localName(std::string_view qualifiedName);
// The child elements of `parent` with that local name, in document order.
std::vector<pugi::xml_node> xmlChildren(pugi::xml_node parent, std::string_view name);
// The text of the first child element with that local name; "" when absent.
PeerText xmlChildText(pugi::xml_node parent, std::string_view name);
// The value of the attribute with that local name; "" when absent.
PeerText xmlAttribute(pugi::xml_node node, std::string_view name);
bool hasXmlAttribute(pugi::xml_node node, std::string_view name);
// An XML boolean attribute as Drovik writes it ("true", "false", "1", "0", ...);
// absent or empty is false.
Result<bool> xmlBoolAttribute(pugi::xml_node node, std::string_view name);

// Text and attribute values escaped for XML: the five markup characters and
// tab, line feed and carriage return as character references, so that the
// receiving parser gives back exactly these characters; characters XML cannot
// carry at all (other control characters, broken UTF-8) become U+FFFD.
std::string escapeXml(std::string_view text);

using XmlAttributes = std::vector<std::pair<std::string, std::string>>;
// "<name a="v">" with escaped values; an attribute with an empty value is written too.
std::string xmlStartTag(std::string_view name, const XmlAttributes& attributes = {});
std::string xmlEndTag(std::string_view name);
// A start tag, the escaped text and the end tag (never the short empty form).
std::string xmlElement(std::string_view name, std::string_view text, const XmlAttributes& attributes = {});

// --- JSON -------------------------------------------------------------------

// Parses `body` within its budget; the error names `what` ("parse plugin list: ...").
Result<nlohmann::json> parseJson(const PeerDocument& body, std::string_view what);
// Reads a member into `out` when present; fails when it has another type.
// A text is the peer's.
Status readJsonText(const nlohmann::json& object, std::string_view key, PeerText& out);
Status readJsonBool(const nlohmann::json& object, std::string_view key, bool& out);
Status readJsonInt(const nlohmann::json& object, std::string_view key, std::int64_t& out);

}  // namespace kiv::drovik
