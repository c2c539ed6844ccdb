#include <gtest/gtest.h>

#include "drovik/extension_cloud.hpp"
#include "testutil/drovik_session_fixture.hpp"

namespace kiv::drovik {
namespace {

using kiv::sim::Fault;
using kiv::sim::RegistrationState;
using kiv::sim::SimExtension;

// The id ends in vendor, name and version, so an extension added below as Tarsel, Lumtra, 1.0.0 is
// reached under this URN. Change one of those values and the expected paths have to change too.
constexpr const char* kUrn = "urn:ostrel:extension-api:Tarsel:Lumtra:1.0.0";
constexpr const char* kApi = "/cloudapi/extensions/api";

TEST(LinkHeaderTest, FindsTheExtensionServiceUuid) {
  const std::string service = "https://h/api/admin/extension/service/0a1b-2c";
  // The link may stand in a later piece of a value split by semicolons, and doubled angle brackets
  // do no harm. A space before the opening bracket or after the closing one does prevent a match.
  // A value without a service URL is passed over and the next one tried; when none fits, the
  // result is empty and not an error.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"<" + service + ">;rel=\"alternate\""}, "0a1b-2c"},
      {{"<" + service + "/apifilters>"}, "0a1b-2c"},
      {{" <" + service + ">;rel=\"alternate\""}, ""},
      {{"<" + service + "> ;rel=\"alternate\""}, ""},
      {{"<https://h/cloudapi/extensions/api/urn:x>;rel=\"edit\""}, ""},
      {{"<https://h/cloudapi/extensions/api/urn:x>;rel=\"edit\"", "<" + service + ">;rel=\"alternate\""},
       "0a1b-2c"},
      {{";;rel=\"x\";<<" + service + ">>"}, "0a1b-2c"},
      {{"<>", ";", ""}, ""},
      {{}, ""},
  };
  for (const auto& [values, uuid] : cases) {
    // The failure text guards against the case with no values, as front() on an empty vector is
    // undefined.
    EXPECT_EQ(getExtUUIDFromLinkHeaders(values), uuid) << (values.empty() ? "" : values.front());
  }
}

TEST(LinkHeaderTest, LongValuesAreReadWithoutExhaustingTheStack) {
  const std::string service = "<https://drovik.test/api/admin/extension/service/";
  const std::string longId(64 * 1024, '7');
  EXPECT_EQ(getExtUUIDFromLinkHeaders({service + longId + ">;rel=\"down\""}), longId);
  // The "!" spoils the first value as a whole, however much of it was valid, and the search goes
  // on to the second, which gives "abc".
  EXPECT_EQ(getExtUUIDFromLinkHeaders({service + longId + "!>", service + "abc>"}), "abc");
}

TEST(DrovikExtensionTest, LeavesOutEmptyOptionalMembersAndReadsAnyCase) {
  DrovikExtension ext;
  ext.Name = PeerText("Lumtra");
  ext.Version = PeerText("1.0.0");
  ext.Vendor = PeerText("Tarsel");
  EXPECT_EQ(ext.toJson().dump(), R"({"name":"Lumtra","version":"1.0.0","vendor":"Tarsel","enabled":false})");

  auto read = DrovikExtension::fromJson(nlohmann::json::parse(
      R"({"NAME":"Lumtra","Vendor":"Tarsel","version":"2","PRIORITY":7,"enabled":true,"other":[1],
          "MQTTTopics":{"Monitor":"m","RESPOND":"r"}})"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Name, "Lumtra");
  EXPECT_EQ(read->Vendor, "Tarsel");
  EXPECT_EQ(read->Priority, 7);
  EXPECT_TRUE(read->Enabled);
  ASSERT_TRUE(read->MqttTopics);
  EXPECT_EQ(read->MqttTopics->Monitor, "m");
  EXPECT_EQ(read->MqttTopics->Respond, "r");
  EXPECT_FALSE(DrovikExtension::fromJson(nlohmann::json::parse(R"({"enabled":"yes"})")));
}

class CloudExtensionTest : public kiv::testing::DrovikSessionTest {
 protected:
  void addCloudExtension(const std::string& vendor, const std::string& version, bool enabled) {
    sim_.withRegistration([&](RegistrationState& reg) {
      SimExtension ext;
      ext.id = sim::DrovikState::newId();
      // Marks the record as a cloud extension; the services added in the tests for the older admin
      // API leave this flag alone.
      ext.cloud = true;
      ext.name = "Lumtra";
      ext.vendor = vendor;
      ext.nameSpace = vendor;
      ext.version = version;
      ext.enabled = enabled;
      reg.extensions.push_back(ext);
    });
  }
};

TEST_F(CloudExtensionTest, RegistrationReplacesAnyEarlierExtension) {
  const std::string urnPath = std::string(kApi) + "/" + kUrn;
  struct Case {
    const char* name;
    std::optional<bool> existingEnabled;
    std::vector<std::string> removal;
  };
  const Case cases[] = {
      {"enabled", true, {"PUT " + urnPath, "DELETE " + urnPath}},
      {"disabled", false, {"DELETE " + urnPath}},
      {"none", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.withRegistration([](RegistrationState& reg) { reg.extensions.clear(); });
    if (c.existingEnabled) addCloudExtension("Tarsel", "1.0.0", *c.existingEnabled);
    sim_.clearRequests();

    auto registered = RegisterKivExtensionOverMQTT(session_, "1.0.0", "/api/kiv/v1/.*");
    ASSERT_TRUE(registered) << registered.error().message();

    SimExtension now = sim_.withRegistration([](RegistrationState& reg) { return reg.extensions.at(0); });
    std::vector<std::string> expected = {"GET " + std::string(kApi)};
    expected.insert(expected.end(), c.removal.begin(), c.removal.end());
    expected.push_back("POST " + std::string(kApi));
    expected.push_back("POST /api/admin/extension/service/" + now.id + "/apifilters");
    expected.push_back("POST /cloudapi/1.0.0/tokens");
    EXPECT_EQ(calls(), expected);

    auto requests = sim_.requests();
    EXPECT_EQ(requests.front().query, "pageSize=100");
    for (const auto& request : requests) {
      if (request.path.starts_with("/cloudapi")) {
        EXPECT_EQ(request.header("Accept"), "application/json;version=35.0") << request.path;
        EXPECT_EQ(request.header("Content-Type"), request.body.empty() ? "" : "application/json")
            << request.path;
      }
    }
    if (c.existingEnabled == true) {
      EXPECT_EQ(requests[1].body, R"({"name":"Lumtra","version":"1.0.0","vendor":"Tarsel","enabled":false})");
    }
    const auto& create = requests[requests.size() - 3];
    EXPECT_EQ(create.body,
              R"({"name":"Lumtra","version":"1.0.0","vendor":"Tarsel","priority":100,"enabled":true})");
    EXPECT_EQ(
        requests.back().body,
        std::string(R"({"name":"Tarsel/Lumtra/1.0.0","type":"EXTENSION","extensionId":")") + kUrn + "\"}");

    EXPECT_EQ(registered->uuid, now.id);
    EXPECT_EQ(now.apiFilters, std::vector<std::string>{"/api/kiv/v1/.*"});
    EXPECT_TRUE(now.enabled);
    EXPECT_EQ(registered->ext.Name, "Lumtra");
    EXPECT_EQ(registered->ext.Vendor, "Tarsel");
    EXPECT_EQ(registered->ext.Version, "1.0.0");
    EXPECT_EQ(registered->ext.ID, kUrn);
    ASSERT_TRUE(registered->ext.MqttTopics);
    EXPECT_EQ(registered->ext.MqttTopics->Monitor, now.monitorTopic);
    EXPECT_EQ(registered->ext.MqttTopics->Respond, now.respondTopic);
    EXPECT_EQ(sim_.withRegistration(
                  [&](RegistrationState& reg) { return reg.extensionTokens.at(registered->token); }),
              kUrn);
    expectNotLogged(registered->token);
  }
  // The token reply was traced, with its token masked.
  bool tracedMasked = false;
  for (const auto& record : log_.withMessage("Received HTTP response: ", true)) {
    if (record["msg"].get<std::string>().find(R"(\"token\":\"******\")") != std::string::npos)
      tracedMasked = true;
  }
  EXPECT_TRUE(tracedMasked);
}

TEST_F(CloudExtensionTest, AnExtensionOfAnotherVendorIsNotOurs) {
  // The name and version fit but the vendor does not, so the query succeeds with an empty version,
  // its sign for no extension.
  addCloudExtension("Other", "1.0.0", true);
  auto state = QueryKivExtensionCloud(session_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, "");
  EXPECT_FALSE(state->enabled);

  // The other vendor's record still comes first in the list and must be skipped. The version plays
  // no part in the match: 0.9.0 is found and reported, which lets registration replace an older
  // release.
  addCloudExtension("Tarsel", "0.9.0", false);
  state = QueryKivExtensionCloud(session_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, "0.9.0");
  EXPECT_FALSE(log_.withMessage("Queried kiv extension version 0.9.0").empty());
}

TEST_F(CloudExtensionTest, EachFailedStepEndsTheRegistrationWithItsOwnMessage) {
  const std::string urnPath = std::string(kApi) + "/" + kUrn;
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
    std::string lastCall;
  };
  // Each fault hits one step of the sequence, and the error starts with the name of that step
  // followed by its cause. Dropping the Link header lets creation itself succeed but leaves no
  // UUID for the filter call. The filter case stops before the UUID and has no last call, since
  // that id is new in each run.
  const Case cases[] = {
      {"query", Fault{.method = "GET", .pathPattern = kApi, .status = 500, .body = "down"},
       "query KIV extension error: list extension, server responded non-ok status 500 Internal Server Error, "
       "detail: down",
       "GET " + std::string(kApi)},
      {"disable", Fault{.method = "PUT", .pathPattern = ".*", .status = 409, .body = "busy"},
       "delete the old KIV extension error: disable extension " + std::string(kUrn) +
           ", server responded non-ok status 409 Conflict, detail: busy",
       "PUT " + urnPath},
      {"no link", Fault{.method = "POST", .pathPattern = kApi, .dropHeaders = {"Link"}},
       "create KIV extension error: can not find extension uuid of " + std::string(kUrn) +
           " from link headers",
       "POST " + std::string(kApi)},
      {"filter", Fault{.method = "POST", .pathPattern = ".*/apifilters", .status = 400, .body = "bad"},
       "set KIV extension api filter error: set filter of extension ", ""},
      {"token", Fault{.method = "POST", .pathPattern = "/cloudapi/1.0.0/tokens", .status = 403, .body = "no"},
       "request extension token error: request extension " + std::string(kUrn) +
           " token, server responded non-ok status 403 Forbidden, detail: no",
       "POST /cloudapi/1.0.0/tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.withRegistration([](RegistrationState& reg) { reg.extensions.clear(); });
    // The old extension is enabled, so each run passes through the disabling step unless it failed
    // earlier; without it the "disable" fault would have no PUT to act on.
    addCloudExtension("Tarsel", "1.0.0", true);
    // A fault left over from an earlier case would end this run too soon: the failing GET, for
    // one, would stop each later run at the query.
    sim_.clearFaults();
    sim_.clearRequests();
    sim_.addFault(c.fault);
    auto registered = RegisterKivExtensionOverMQTT(session_, "1.0.0", "/api/kiv/v1/.*");
    ASSERT_FALSE(registered);
    EXPECT_TRUE(registered.error().message().starts_with(c.error)) << registered.error().message();
    // The step's message wraps the underlying error, which must stay reachable as the cause.
    ASSERT_NE(registered.error().cause(), nullptr);
    if (!c.lastCall.empty()) {
      EXPECT_EQ(calls().back(), c.lastCall);
    }
  }
}

}  // namespace
}  // namespace kiv::drovik
