/*
 * Checks how JSON replies become records, how request bodies are encoded and how a reference is
 * escaped for use as one path segment. The reply helper wraps a body for the decoders, whose
 * result holds either the decoded value or an error, so the tests check it before reading the
 * value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>

#include "mgmt/records.hpp"
#include "mgmt/service_call.hpp"

namespace kiv::mgmt {
namespace {

PeerDocument reply(std::string_view body) { return {body, "http://localhost:8086/test", 4096}; }

TEST(MgmtRecords, ClusterListReadsLeniently) {
  // The second item writes its keys in another case, has a null org_name and lacks
  // external_address: null and absent both read as empty text. Keys the record doesn't know, such
  // as total and labels, are passed over.
  auto clusters = decodeClusterList(reply(R"({"total": 2, "items": [
      {"id": "1", "extra_info_ref_id": "c-17", "name": "delta", "org_name": "org1", "external_address": "10.0.0.1"},
      {"ID": "2", "Extra_Info_Ref_ID": "c-18", "NAME": "echo", "org_name": null, "labels": {"a": 1}}]})"));
  ASSERT_TRUE(clusters) << clusters.error().message();
  ASSERT_EQ(clusters->size(), 2u);
  using Row = std::array<std::string, 5>;
  auto row = [](const K8sCluster& c) {
    return Row{c.ID.bytes(), c.RefID.bytes(), c.Name.bytes(), c.OrgName.bytes(), c.ExternalAddress.bytes()};
  };
  EXPECT_EQ(row((*clusters)[0]), (Row{"1", "c-17", "delta", "org1", "10.0.0.1"}));
  EXPECT_EQ(row((*clusters)[1]), (Row{"2", "c-18", "echo", "", ""}));
}

TEST(MgmtRecords, NoItemsIsAnEmptyList) {
  for (const char* body : {R"({"items": []})", "{}", R"({"items": null})", "null"}) {
    auto clusters = decodeClusterList(reply(body));
    ASSERT_TRUE(clusters) << body << ": " << clusters.error().message();
    EXPECT_TRUE(clusters->empty()) << body;
  }
}

TEST(MgmtRecords, MalformedRepliesAreErrors) {
  // Wrong types fail just as broken syntax does, with the same message prefix. The last body shows
  // that text after a complete document also spoils it.
  for (const char* body : {"", "oops", "[]", R"({"items": {}})", R"({"items": [{"name": 5}]})",
                           R"({"items": [7]})", R"({"items": []} trailing)"}) {
    auto clusters = decodeClusterList(reply(body));
    ASSERT_FALSE(clusters) << body;
    EXPECT_TRUE(clusters.error().message().starts_with("invalid JSON reply: ")) << clusters.error().message();
  }
  EXPECT_FALSE(decodeCluster(reply(R"({"external_address": ["x"]})")));
  // Values are not converted between types: the string "true" is no boolean here, and the number 1
  // below is no status text.
  EXPECT_FALSE(decodeUpgradeResponse(reply(R"({"steps": [{"id": "a", "complete": "true"}]})")));
  EXPECT_FALSE(decodeUpgradeResponse(reply(R"({"upgrade_status": 1})")));
}

TEST(MgmtRecords, UpgradeResponseKeepsStepOrder) {
  auto response = decodeUpgradeResponse(reply(
      R"({"upgrade_from": "3", "Upgrade_Status": "running", "cause": "",
          "steps": [{"id": "db", "complete": true}, {"id": "jar"}, {"id": "restart", "complete": false}]})"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->From, "3");
  EXPECT_EQ(response->Status, "running");
  ASSERT_EQ(response->Steps.size(), 3u);
  EXPECT_EQ(response->Steps[0].ID, "db");
  EXPECT_TRUE(response->Steps[0].Complete);
  EXPECT_EQ(response->Steps[1].ID, "jar");
  // A step without "complete" counts as not done.
  EXPECT_FALSE(response->Steps[1].Complete);
  EXPECT_EQ(response->Steps[2].ID, "restart");
}

TEST(MgmtRecords, RequestBodiesAreJsonObjects) {
  // An empty address is still sent as an empty string; leaving the key out would be a different
  // request.
  EXPECT_EQ(encodeAddressChange(""), R"({"external_address":""})");
  EXPECT_EQ(encodeUpgradeRequest("3.1"), R"({"from":"3.1"})");
  auto quoted = nlohmann::json::parse(encodeAddressChange("a\"b\\c\n"));
  EXPECT_EQ(quoted["external_address"], "a\"b\\c\n");
  // Bytes that are not UTF-8 still give a body rather than an exception.
  EXPECT_TRUE(nlohmann::json::accept(encodeAddressChange("\xff\xfe")));
}

TEST(MgmtPathSegment, NoReferenceLeavesItsSegment) {
  // Letters, digits and "-", ".", "_", "~" stay as they are. Dots are escaped only when they are
  // the whole reference; "../x" keeps them because its escaped slash already makes it one segment.
  // A percent sign is escaped too, and é gives one escape for each of its two UTF-8 bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"c-17", "c-17"},
      {"a.b_c~d", "a.b_c~d"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"../x", "..%2Fx"},
      {"x?force=1#f", "x%3Fforce%3D1%23f"},
      {"50% off", "50%25%20off"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [reference, segment] : cases)
    EXPECT_EQ(escapePathSegment(reference), segment) << reference;
}

}  // namespace
}  // namespace kiv::mgmt
