#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "drovik/documents.hpp"
#include "mgmt/records.hpp"
#include "util/json_depth.hpp"

namespace kiv {
namespace {

std::string nested(int depth, const std::string& inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  EXPECT_FALSE(jsonNestsTooDeep(nested(kMaxJsonDepth)));
  EXPECT_TRUE(jsonNestsTooDeep(nested(kMaxJsonDepth + 1)));
  EXPECT_TRUE(jsonNestsTooDeep(std::string(kMaxJsonDepth, '{') + "["));  // unclosed counts as well
  // Brackets in strings, escaped quotes among them, are text.
  const std::string text = "\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"";
  EXPECT_FALSE(jsonNestsTooDeep("[" + text + "]"));
  EXPECT_FALSE(jsonNestsTooDeep(R"({"a":[1,{"b":"]]]]"}],"c":"\\"})"));
}

// Every parse of a peer's JSON refuses a document nested past the limit
// before the parser builds it, and takes one at the limit to the parser.
TEST(JsonDepth, EveryPeerParseRefusesDeepNesting) {
  // The error of a parse, or "" when it read the document.
  auto errorOf = [](const auto& parsed) { return parsed ? std::string() : parsed.error().message(); };
  const std::pair<const char*, std::function<std::string(const std::string&)>> sites[] = {
      {"Drovik reply", [&](const std::string& body) { return errorOf(drovik::parseJson(body, "decode")); }},
      {"management upgrade reply",
       [&](const std::string& body) { return errorOf(mgmt::decodeUpgradeResponse(body)); }},
      {"management cluster list",
       [&](const std::string& body) { return errorOf(mgmt::decodeClusterList(body)); }},
  };
  const std::string refusal = "nested deeper than 64 levels";
  for (const auto& [name, parse] : sites) {
    SCOPED_TRACE(name);
    EXPECT_NE(parse(nested(kMaxJsonDepth + 1)).find(refusal), std::string::npos);
    EXPECT_NE(parse(std::string(1 << 20, '[')).find(refusal), std::string::npos);
    EXPECT_EQ(parse(nested(kMaxJsonDepth)).find(refusal), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv
