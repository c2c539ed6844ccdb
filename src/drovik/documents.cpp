#include "drovik/documents.hpp"

#include <fmt/format.h>

#include <optional>

#include "util/json_member.hpp"
#include "util/peer_json.hpp"
#include "util/peer_text.hpp"
#include "util/peer_xml.hpp"
#include "util/text.hpp"

namespace kiv::drovik {
namespace {

// One UTF-8 sequence at the start of `s`: the code point and its length, or
// none for a malformed, overlong or surrogate sequence.
std::optional<std::pair<char32_t, size_t>> decodeUtf8(std::string_view s) {
  // Reads s[0] at once, so the caller must not pass an empty view; the loop in escapeXml sees to
  // that.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return std::pair{static_cast<char32_t>(lead), size_t{1}};
  size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (length == 0 || s.size() < length) return std::nullopt;
  // Drops the length bits of the lead byte; each following byte then adds six bits. For C3 A9 the
  // length is 2, C3 & 1F gives 3, and 3 << 6 | 29 gives E9.
  char32_t code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. E0 80 AF has the shape of a
  // three-byte sequence but decodes to 2F, which is below 0x800, so it is refused as overlong.
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return std::pair{code, length};
}

bool xmlCharacter(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

std::string jsonTypeError(std::string_view key, const nlohmann::json& value, std::string_view type) {
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", value.type_name(), key, type);
}

}  // namespace

// --- XML --------------------------------------------------------------------

Result<XmlDocument> XmlDocument::parse(const PeerDocument& body, std::string_view rootName) {
  XmlDocument parsed;
  parsed.document_ = std::make_shared<pugi::xml_document>();
  auto loaded = loadPeerXml(*parsed.document_, body);
  if (!loaded) return fail(loaded.error());
  const pugi::xml_parse_result& result = *loaded;
  if (!result)
    return fail(fmt::format("XML syntax error at offset {}: {}", result.offset, result.description()));
  parsed.root_ = parsed.document_->document_element();
  if (localName(parsed.root_.name()) != rootName) {
    return fail(
        fmt::format("expected element type <{}> but have <{}>", rootName, localName(parsed.root_.name())));
  }
  return parsed;
}

std::string_view localName(std::string_view qualifiedName) {
  // "root:User" gives "User", and a name without a colon is returned whole. The result is a view
  // into the argument, so it must not outlive it.
  size_t colon = qualifiedName.rfind(':');
  return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

std::vector<pugi::xml_node> xmlChildren(pugi::xml_node parent, std::string_view name) {
  std::vector<pugi::xml_node> found;
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && localName(child.name()) == name) found.push_back(child);
  }
  return found;
}

PeerText xmlChildText(pugi::xml_node parent, std::string_view name) {
  auto children = xmlChildren(parent, name);
  return PeerText(children.empty() ? "" : children.front().child_value());
}

PeerText xmlAttribute(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute attribute : node.attributes()) {
    std::string_view qualified = attribute.name();
    // "xmlns:x" declares a prefix; it is no attribute named x.
    if (localName(qualified) == name && !qualified.starts_with("xmlns:")) return PeerText(attribute.value());
  }
  return PeerText();
}

bool hasXmlAttribute(pugi::xml_node node, std::string_view name) {
  // Tells an attribute that is present but empty from one that is absent; xmlAttribute returns ""
  // for both.
  for (pugi::xml_attribute attribute : node.attributes()) {
    std::string_view qualified = attribute.name();
    if (localName(qualified) == name && !qualified.starts_with("xmlns:")) return true;
  }
  return false;
}

Result<bool> xmlBoolAttribute(pugi::xml_node node, std::string_view name) {
  const std::string attribute = xmlAttribute(node, name).bytes();
  const std::string_view text = trim(attribute, " \t\r\n");
  if (text.empty()) return false;
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return fail(fmt::format("invalid boolean {} in attribute {}", PeerText(text), name));
}

std::string escapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto decoded = decodeUtf8(text);
    // Where nothing can be decoded, one byte is skipped and one U+FFFD written, so a cut-off E2 82
    // at the end of the text gives two of them. The 0 stored in c then leads to the default
    // branch; a real NUL byte gets there too and is replaced because xmlCharacter refuses it.
    size_t length = decoded ? decoded->second : 1;
    char32_t c = decoded ? decoded->first : 0;
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (decoded && xmlCharacter(c))
          out.append(text.substr(0, length));
        else
          out += "\xEF\xBF\xBD";
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string xmlStartTag(std::string_view name, const XmlAttributes& attributes) {
  std::string out = fmt::format("<{}", name);
  // Only the values are escaped. The tag name and the attribute names are written as given and
  // must already be valid XML names.
  for (const auto& [key, value] : attributes) out += fmt::format(" {}=\"{}\"", key, escapeXml(value));
  return out + ">";
}

std::string xmlEndTag(std::string_view name) { return fmt::format("</{}>", name); }

std::string xmlElement(std::string_view name, std::string_view text, const XmlAttributes& attributes) {
  // The text is escaped, so this cannot wrap other elements. For nesting, join xmlStartTag, the
  // children and xmlEndTag instead.
  return xmlStartTag(name, attributes) + escapeXml(text) + xmlEndTag(name);
}

// --- JSON -------------------------------------------------------------------

Result<nlohmann::json> parseJson(const PeerDocument& body, std::string_view what) {
  auto parsed = parsePeerJson<nlohmann::json>(body);
  if (!parsed) return fail(fmt::format("{}: {}", what, parsed.error().text));
  return std::move(*parsed);
}

namespace {

template <typename T>
Status readJsonMember(const nlohmann::json& object, std::string_view key, T& out,
                      bool (nlohmann::json::*is)() const, std::string_view type) {
  const nlohmann::json* value = jsonMember(object, key);
  // An absent member is no error and leaves `out` untouched, so whatever the caller put there
  // serves as the default.
  if (value == nullptr) return {};
  // The type is tested before get, which would otherwise convert between number types or throw:
  // 1.5 read as an integer would be cut to 1.
  if (!(value->*is)()) return fail(jsonTypeError(key, *value, type));
  out = value->get<T>();
  return {};
}

}  // namespace

Status readJsonText(const nlohmann::json& object, std::string_view key, PeerText& out) {
  const nlohmann::json* value = jsonMember(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return fail(jsonTypeError(key, *value, "string"));
  out = PeerText(value->get<std::string>());
  return {};
}

Status readJsonBool(const nlohmann::json& object, std::string_view key, bool& out) {
  return readJsonMember(object, key, out, &nlohmann::json::is_boolean, "bool");
}

Status readJsonInt(const nlohmann::json& object, std::string_view key, std::int64_t& out) {
  return readJsonMember(object, key, out, &nlohmann::json::is_number_integer, "int");
}

}  // namespace kiv::drovik
