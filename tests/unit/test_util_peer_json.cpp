#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "drovik/documents.hpp"
#include "mgmt/records.hpp"
#include "util/peer_json.hpp"
#include "util/peer_xml.hpp"

namespace kiv {
namespace {

constexpr std::string_view kSource = "https://peer.example/api/list";
constexpr std::uint64_t kBudget = 1000;

std::string nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

// `count` values in all: an array holding count - 1 empty objects.
std::string wideArray(std::uint64_t count) {
  std::string text = "[";
  for (std::uint64_t i = 1; i < count; ++i) text += i == 1 ? "{}" : ",{}";
  return text + "]";
}

// `count` values in all: an object of (count - 1) / 2 members with their names.
std::string wideObject(std::uint64_t count) {
  std::string text = "{";
  for (std::uint64_t i = 0; i < (count - 1) / 2; ++i)
    text += fmt::format("{}\"k{}\":0", i == 0 ? "" : ",", i);
  return text + "}";
}

// The error of a parse, or "" when it read the document.
std::string errorOf(const auto& parsed) { return parsed ? std::string() : parsed.error().message(); }

// Every place a peer's JSON is read goes through the counted parse: each
// refuses nesting past the depth and values past the budget, naming the
// source and the budget, and reads a document at both limits.
TEST(PeerJson, EveryParseSiteKeepsDepthAndBudget) {
  const std::pair<const char*, std::function<std::string(std::string_view)>> sites[] = {
      {"Drovik reply",
       [](std::string_view body) {
         return errorOf(drovik::parseJson({body, kSource, kBudget}, "decode"));
       }},
      {"management upgrade state",
       [](std::string_view body) {
         return errorOf(mgmt::decodeUpgradeResponse({body, kSource, kBudget}));
       }},
      {"management cluster list",
       [](std::string_view body) {
         return errorOf(mgmt::decodeClusterList({body, kSource, kBudget}));
       }},
      {"management cluster",
       [](std::string_view body) {
         return errorOf(mgmt::decodeCluster({body, kSource, kBudget}));
       }},
  };
  const std::string tooDeep = "nested deeper than 64 levels";
  const std::string tooMany =
      "the reply of https://peer.example/api/list holds more than 1000 values, the most read from it";
  for (const auto& [name, parse] : sites) {
    SCOPED_TRACE(name);
    EXPECT_NE(parse(nested(kMaxJsonDepth + 1)).find(tooDeep), std::string::npos);
    EXPECT_NE(parse(std::string(1 << 20, '[')).find(tooDeep), std::string::npos);
    EXPECT_EQ(parse(nested(kMaxJsonDepth)).find(tooDeep), std::string::npos);
    for (const std::string& wide :
         {wideArray(kBudget + 1), wideObject(kBudget + 2), "{\"items\":" + wideArray(kBudget) + "}"}) {
      EXPECT_NE(parse(wide).find(tooMany), std::string::npos) << wide.substr(0, 40);
    }
    EXPECT_EQ(parse(wideArray(kBudget)).find(tooMany), std::string::npos);
    EXPECT_EQ(parse(wideObject(kBudget)).find(tooMany), std::string::npos);
  }
}

TEST(PeerJson, CountsOnlyStructureOutsideStrings) {
  // Brackets and commas in strings, escaped quotes among them, are text.
  const std::string text = "\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + ",,,\"";
  for (const std::string& body : {"[" + text + "]", std::string(R"({"a":[1,{"b":"]]]]"}],"c":"\\"})")}) {
    auto parsed = parsePeerJson<nlohmann::json>({body, kSource, 9});
    EXPECT_TRUE(parsed) << body.substr(0, 40) << ": " << parsed.error().text;
  }
  // A syntax error keeps the parser's own words.
  auto broken = parsePeerJson<nlohmann::json>({R"({"a":)", kSource, 8});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, PeerJsonFault::Kind::Syntax);
  EXPECT_TRUE(broken.error().text.starts_with("[json.exception.parse_error")) << broken.error().text;
}

// Elements and attributes past the budget are refused before pugixml builds
// them, wherever a peer's XML is read; a document within it loads.
TEST(PeerXml, EveryParseSiteKeepsTheBudget) {
  const std::pair<const char*, std::function<std::string(std::string_view)>> sites[] = {
      {"Drovik document",
       [](std::string_view body) {
         return errorOf(drovik::XmlDocument::parse({body, kSource, kBudget}, "QueryResultRecords"));
       }},
      {"plain load",
       [](std::string_view body) {
         pugi::xml_document document;
         auto loaded = loadPeerXml(document, {body, kSource, kBudget});
         if (loaded && !*loaded) return std::string("not XML");
         return errorOf(loaded);
       }},
  };
  auto records = [](std::uint64_t elements, std::uint64_t attributes) {
    std::string text = "<QueryResultRecords>";
    for (std::uint64_t i = 0; i < elements; ++i) text += "<R/>";
    text += "<R";
    for (std::uint64_t i = 0; i < attributes; ++i) text += fmt::format(" a{}=\"\"", i);
    return text + "/></QueryResultRecords>";
  };
  const std::string tooMany =
      "the reply of https://peer.example/api/list holds more than 1000 elements and attributes, the most "
      "read from it";
  for (const auto& [name, parse] : sites) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse(records(kBudget, 0)), tooMany);
    EXPECT_EQ(parse(records(0, kBudget)), tooMany);
    EXPECT_EQ(parse(records(kBudget / 2, kBudget / 2 - 3)), "");
  }
}

// The counted parses are the only ones: nothing else in the tool hands text
// to nlohmann/json's or pugixml's parsers, which would build whatever a peer
// sent.
TEST(PeerDocuments, NoOtherCodeCallsTheParsers) {
  const std::regex rawParse(
      R"((json|Json)::(parse|sax_parse|accept|from_\w+)\s*\(|(\.|->)(load_buffer|load_string|load_file)\w*\s*\()");
  const std::filesystem::path src = std::filesystem::path(KIV_SOURCE_DIR) / "src";
  const std::set<std::string> allowed = {"util/peer_json.cpp", "util/peer_xml.cpp"};
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().lexically_relative(src).string();
    if (allowed.contains(name)) continue;
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    if (std::regex_search(text.str(), rawParse)) found.push_back(name);
  }
  EXPECT_TRUE(found.empty()) << "parsed outside util/peer_*: " << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace kiv
