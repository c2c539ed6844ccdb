#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "drovik/documents.hpp"
#include "mgmt/upgrade_client.hpp"
#include "net/http.hpp"
#include "net/http_helpers.hpp"
#include "testutil/log_capture.hpp"
#include "util/error.hpp"
#include "util/peer_text.hpp"

namespace kiv {
namespace {

// A peer's text cannot go where a plain string goes into a message: not as a
// string, a view or a C string, not appended to one, not as an error's text.
template <typename T>
concept AppendsToString = requires(std::string s, T t) {
  s + t;
};
template <typename T>
concept AppendedToString = requires(std::string s, T t) {
  s += t;
};
static_assert(!std::is_convertible_v<PeerText, std::string>);
static_assert(!std::is_convertible_v<PeerText, std::string_view>);
static_assert(!std::is_convertible_v<PeerText, const char*>);
static_assert(!std::is_constructible_v<std::string, PeerText>);
static_assert(!std::is_constructible_v<Error, PeerText>);
static_assert(!AppendsToString<PeerText> && !AppendedToString<PeerText>);
static_assert(!std::is_convertible_v<std::string, PeerText>, "text becomes a peer's only on purpose");
// What the transport and the parsers hand on is typed as the peer's.
static_assert(std::is_same_v<decltype(net::Response::body), PeerText>);
static_assert(std::is_same_v<decltype(net::Response::reason), PeerText>);
static_assert(std::is_same_v<decltype(net::ReplyHeader::value), PeerText>);
static_assert(std::is_same_v<decltype(mgmt::UpgradeResponse::Cause), PeerText>);
static_assert(std::is_same_v<decltype(mgmt::UpgradeStep::ID), PeerText>);

const std::string kForged = "bad\nForged: Successfully connected.\n";
const std::string kOrdinary =
    "Gr\xc3\xbc\xc3\x9f"
    "e \xe2\x82\xac, tab\there \x1b[0m";

TEST(PeerText, FormatsOnOneLineAndOrdinaryTextByteForByte) {
  EXPECT_EQ(fmt::format("[{}]", PeerText(kForged)), "[bad\\nForged: Successfully connected.\\n]");
  // Every other byte is the terminal sink's to show.
  EXPECT_EQ(fmt::format("{}", PeerText(kOrdinary)), kOrdinary);
  EXPECT_EQ(fmt::format("{:>5}", PeerText("ab")), "   ab");
}

// Every place where a peer's text is set into one of the tool's messages and
// that a unit can reach: the forged line stays inside the message's line.
TEST(PeerText, EveryMessageSiteKeepsThePeerOnOneLine) {
  kiv::testing::LogCapture log;
  const std::pair<const char*, std::function<std::string(const std::string&)>> sites[] = {
      {"error body after detail",
       [](const std::string& text) {
         net::Response response;
         response.status = 500;
         response.body = PeerText(text);
         return net::checkRespStatus(response, "call").error().message();
       }},
      {"status phrase",
       [](const std::string& text) {
         net::Response response;
         response.status = 500;
         response.reason = PeerText(text);
         return net::checkRespStatus(response, "call").error().message();
       }},
      {"boolean attribute",
       [](const std::string& text) {
         pugi::xml_document document;
         document.append_child("R").append_attribute("enabled").set_value(text.c_str());
         return drovik::xmlBoolAttribute(document.document_element(), "enabled").error().message();
       }},
      {"upgrade step",
       [](const std::string& text) {
         std::ostringstream out;
         mgmt::UpgradeResponse result;
         result.Steps.push_back({PeerText(text), false});
         mgmt::printUpgradeResult(result, out);
         return out.str().substr(out.str().find('\n') + 1);  // the step's line
       }},
  };
  for (const auto& [name, site] : sites) {
    SCOPED_TRACE(name);
    std::string shown = site(kForged);
    if (shown.ends_with('\n')) shown.pop_back();
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
    EXPECT_NE(shown.find("bad\\nForged: Successfully connected."), std::string::npos) << shown;
    EXPECT_NE(site(kOrdinary).find(kOrdinary), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv
