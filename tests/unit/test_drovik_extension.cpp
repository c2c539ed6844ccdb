/*
 * Checks how the Lumtra service is registered with Drovik through its admin API: reading the UUID
 * out of service URLs, building the XML registration document, and the query, create, delete and
 * filter calls. The plain tests call pure functions, while the fixture tests send real requests to
 * a simulator whose service list they fill directly. Many refusals by Drovik are logged and not
 * returned, so a test often has to look at the result, the log and the simulator state together to
 * tell what happened. Removing a service depends on order, as an enabled one has to be disabled
 * first.
 */
#include <gtest/gtest.h>

#include "drovik/extension.hpp"
#include "testutil/drovik_session_fixture.hpp"

namespace kiv::drovik {
namespace {

using kiv::sim::Fault;
using kiv::sim::RegistrationState;
using kiv::sim::SimExtension;

constexpr const char* kUuid = "5b1e3c9a-0d2f-4b6e-9a41-7c2d8e0f1a23";

// The id need not have the length of a UUID: "abc-123" is accepted. Capital letters in it are
// refused, and so are a bare trailing slash, a second path segment and a suffix with a capital, as
// in "/apiFilters". The path in front must be the admin service path, so the same id under
// /cloudapi gives nothing.
TEST(ExtUUIDInURLTest, TakesTheUuidAtTheEndOfAServiceUrl) {
  const std::string base = "https://drovik.example.com/api/admin/extension/service/";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {base + kUuid, kUuid},
      {base + kUuid + "/apifilters", kUuid},
      {"/api/admin/extension/service/abc-123", "abc-123"},
      {base + "5B1E3C9A-0D2F-4B6E-9A41-7C2D8E0F1A23", std::nullopt},
      {base + kUuid + "/", std::nullopt},
      {base + kUuid + "/api/filters", std::nullopt},
      {base + kUuid + "/apiFilters", std::nullopt},
      {"https://drovik.example.com/cloudapi/extensions/api/" + std::string(kUuid), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, uuid] : cases) EXPECT_EQ(extUUIDFromURL(url), uuid) << url;
}

// A reply may hand back a URL of any length: matching it must not use up the
// stack, as a matcher that recurses once per character does at about 40 KB.
TEST(ExtUUIDInURLTest, MatchesUrlsOfAnyLength) {
  const std::string base = "https://drovik.example.com/api/admin/extension/service/";
  const std::string longId(64 * 1024, 'a');
  EXPECT_EQ(extUUIDFromURL(base + longId), longId);
  EXPECT_EQ(extUUIDFromURL(base + longId + "/apifilters"), longId);
  // One capital at the end voids the whole match; the 65536 valid characters before it are not
  // returned as a shorter id.
  EXPECT_EQ(extUUIDFromURL(base + longId + "X"), std::nullopt);
  // The suffix is not tied to the word "apifilters": one segment of lowercase letters of any
  // length is accepted and left out of the result.
  EXPECT_EQ(extUUIDFromURL(base + kUuid + "/" + std::string(64 * 1024, 'z')), kUuid);
  EXPECT_EQ(extUUIDFromURL(std::string(64 * 1024, '/') + base.substr(26) + kUuid), kUuid);
}

TEST(BuildKivExtensionTest, WritesTheRegistrationDocument) {
  // The exchange and the routing key both contain characters that need escaping, so the expected
  // text proves that each is escaped on its own: the quote becomes &#34; and the ampersand becomes
  // &amp;.
  auto enabled = buildKivExtension(true, "ex<&>", "route\"key");
  ASSERT_TRUE(enabled);
  EXPECT_EQ(
      *enabled,
      "<Service xmlns=\"http://www.tarsel.com/drovik/extension/v1.5\" name=\"Lumtra\">"
      "<Namespace>com.tarsel.drovik.kiv</Namespace><Enabled>true</Enabled>"
      "<AuthorizationEnabled>false</AuthorizationEnabled><RoutingKey>route&#34;key</RoutingKey>"
      "<Priority>50</Priority><Exchange>ex&lt;&amp;&gt;</Exchange>"
      "<ApiFilters><ApiFilter><UrlPattern>/api/kiv/v1/.*</UrlPattern></ApiFilter></ApiFilters></Service>");
  // "<Enabled>true" is 13 characters long, so this swaps exactly that text. The flag may change
  // nothing else in the document. The replacement edits the string held by enabled in place, so it
  // has to follow the comparison above.
  std::string disabled = enabled->replace(enabled->find("<Enabled>true"), 13, "<Enabled>false");
  EXPECT_EQ(buildKivExtension(false, "ex<&>", "route\"key"), disabled);
}

class ExtensionTest : public kiv::testing::DrovikSessionTest {
 protected:
  // Registers a service directly in the simulator and gives its UUID.
  std::string addService(const std::string& name, const std::string& nameSpace, bool enabled) {
    // Records are appended without looking for duplicates, so a test can hold several services
    // with the same name or namespace, and their order of insertion is kept.
    return sim_.withRegistration([&](RegistrationState& reg) {
      SimExtension ext;
      ext.id = sim::DrovikState::newId();
      ext.name = name;
      ext.nameSpace = nameSpace;
      ext.enabled = enabled;
      reg.extensions.push_back(ext);
      return ext.id;
    });
  }
  std::string serviceUrl(const std::string& uuid) const {
    return sim_.url() + "/api/admin/extension/service/" + uuid;
  }
};

TEST_F(ExtensionTest, ReadsDroviksAmqpSettings) {
  // Sets three fields; the port, user, exchange, prefix and accept-all values expected below come
  // from the simulator's defaults. The SSL settings are text, not booleans, on both sides.
  sim_.withRegistration([](RegistrationState& reg) {
    reg.amqp.host = "broker.drovik.test";
    reg.amqp.useSsl = "true";
    reg.amqp.vhost = "drovik-vhost";
  });
  auto amqp = QuerySystemAMQP(session_);
  ASSERT_TRUE(amqp) << amqp.error().message();
  EXPECT_EQ(amqp->AmqpHost, "broker.drovik.test");
  EXPECT_EQ(amqp->AmqpPort, "5672");
  EXPECT_EQ(amqp->AmqpUsername, "guest");
  EXPECT_EQ(amqp->AmqpExchange, "systemExchange");
  EXPECT_EQ(amqp->AmqpVHost, "drovik-vhost");
  EXPECT_EQ(amqp->AmqpUseSSL, "true");
  EXPECT_EQ(amqp->AmqpSslAcceptAll, "false");
  EXPECT_EQ(amqp->AmqpPrefix, "drovik");
  EXPECT_EQ(sim_.requests().back().header("Accept"), "application/*+xml;version=34.0");
  EXPECT_EQ(log_.withMessage("Query Response").back()["response's code"], 200);

  // Status 200 alone is not enough: a body that does not hold the settings document must give an
  // error and leave a log entry.
  sim_.addFault(Fault{.pathPattern = "/api/admin/extension/settings/amqp", .status = 200, .body = "{}"});
  EXPECT_FALSE(QuerySystemAMQP(session_));
  EXPECT_FALSE(log_.withMessage("Query System AMQP").empty());
}

TEST_F(ExtensionTest, QueryTakesTheFirstRecordOfTheExactNamespace) {
  // Finding no service is a success with an empty href, so callers have to test the href, not just
  // the result.
  auto none = QueryKivExtension(session_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->href, "");
  EXPECT_FALSE(none->enabled);

  // The first record differs from the wanted namespace in case alone and must be skipped. The two
  // exact matches have opposite enabled flags, so taking the wrong one would show in the flag as
  // well as in the href. Both of them are logged, hence the count of two.
  addService("Lumtra", "COM.tarsel.drovik.kiv", true);
  std::string first = addService("Lumtra", "com.tarsel.drovik.kiv", true);
  addService("Lumtra2", "com.tarsel.drovik.kiv", false);
  auto found = QueryKivExtension(session_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->href, serviceUrl(first));
  EXPECT_TRUE(found->enabled);
  EXPECT_EQ(log_.withMessage("Service record in query result").size(), 2u);

  // A refused query counts as no registration.
  sim_.addFault(Fault{.pathPattern = "/api/admin/extension/service/query", .status = 403, .body = "denied"});
  auto refused = QueryKivExtension(session_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->href, "");
  EXPECT_EQ(log_.withMessage("Query KIV Extension is not ok").back()["response"], "denied");
}

TEST_F(ExtensionTest, CreationNeedsA201WithAServiceHref) {
  const std::string servicePath = "/api/admin/extension/service";
  // Creation must answer 201, so even a 200 is a failure. The fault is limited to one use so that
  // the next one can answer the second POST.
  sim_.addFault(Fault{.method = "POST", .pathPattern = servicePath, .status = 200, .times = 1});
  auto refused = CreateKivExtension(session_, "systemExchange", "kiv");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Can't create extension for Lumtra.");
  EXPECT_EQ(log_.withMessage("Create with response").back()["response code"], 200);
  EXPECT_EQ(log_.withMessage("Create KIV Extension").size(), 1u);

  // Here the status is right but the id "ABC" is in capitals, which the URL matching refuses. The
  // error quotes the href as received.
  sim_.addFault(Fault{.method = "POST",
                      .pathPattern = servicePath,
                      .status = 201,
                      .body = R"(<Service href="https://h/api/admin/extension/service/ABC"/>)",
                      .times = 1});
  auto unmatched = CreateKivExtension(session_, "systemExchange", "kiv");
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().message(),
            "can not find uuid from href https://h/api/admin/extension/service/ABC");
}

TEST_F(ExtensionTest, DeleteDisablesFirstAndOnlyLogsRefusals) {
  std::string uuid = addService("Lumtra", "com.tarsel.drovik.kiv", true);
  // The simulator refuses to delete an enabled service: the PUT must come first.
  ASSERT_TRUE(DeleteKivExtension(session_, serviceUrl(uuid), true, "ex", "rk"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"PUT /api/admin/extension/service/" + uuid,
                                               "DELETE /api/admin/extension/service/" + uuid}));
  // Disabling sends the full registration document again with Enabled set to false, which is why
  // deletion needs the exchange and the routing key as arguments.
  auto put = sim_.requests().front();
  EXPECT_EQ(put.header("Content-Type"), "application/vnd.tarsel.admin.service+xml");
  EXPECT_EQ(put.body, buildKivExtension(false, "ex", "rk").value());
  EXPECT_TRUE(sim_.withRegistration([](RegistrationState& reg) { return reg.extensions.empty(); }));

  // Without the flag only the DELETE goes out; the refusal is logged, not returned.
  uuid = addService("Lumtra", "com.tarsel.drovik.kiv", true);
  // Forgets the earlier PUT and DELETE, so the next check sees just the calls made without the
  // flag.
  sim_.clearRequests();
  ASSERT_TRUE(DeleteKivExtension(session_, serviceUrl(uuid), false, "ex", "rk"));
  EXPECT_EQ(calls(), std::vector<std::string>{"DELETE /api/admin/extension/service/" + uuid});
  // The key ends in a space and has to be written that way here to find the value. The 400 is the
  // simulator refusing to delete a service that is still enabled.
  EXPECT_EQ(log_.withMessage("DeleteKIVExtension response").back()["resp.code "], 400);
  EXPECT_EQ(log_.withMessage("Delete KIV Extension").size(), 1u);

  // Only a failure to reach Drovik is an error.
  EXPECT_FALSE(
      DeleteKivExtension(session_, "https://127.0.0.1:1/api/admin/extension/service/x", true, "e", "r"));
  // With the flag set, the PUT is the first request to go out, so the failed connection is
  // recorded under the disabling step.
  EXPECT_EQ(log_.withMessage("Disable KIV extension").size(), 1u);
}

TEST_F(ExtensionTest, ApiFilterIsPostedToTheServiceAndRefusalIsAnError) {
  // The filter call addresses the service by its UUID, so the namespace given here plays no part
  // in it.
  std::string uuid = addService("Lumtra", "Tarsel", true);
  ASSERT_TRUE(setKivExtensionAPIFilter(session_, uuid, "/api/kiv/v1/.*"));
  auto post = sim_.requests().back();
  EXPECT_EQ(post.path, "/api/admin/extension/service/" + uuid + "/apifilters");
  // This call speaks JSON and asks for version 35.0, unlike the XML calls above that ask for 34.0.
  EXPECT_EQ(post.header("Content-Type"), "application/vnd.tarsel.admin.apiFilter+json");
  EXPECT_EQ(post.header("Accept"), "application/vnd.tarsel.admin.apiFilter+json;version=35.0");
  EXPECT_EQ(post.body, R"({"urlPattern":"/api/kiv/v1/.*"})");
  EXPECT_EQ(sim_.withRegistration([](RegistrationState& reg) { return reg.extensions[0].apiFilters; }),
            std::vector<std::string>{"/api/kiv/v1/.*"});
  EXPECT_FALSE(log_.withMessage("set extension filter " + uuid).empty());

  // No service has the id "0000", so the simulator answers 404. The check stops at the opening
  // brace because the rest is the simulator's own error text.
  auto missing = setKivExtensionAPIFilter(session_, "0000", "/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "set filter of extension 0000, server responded non-ok status 404 Not Found, detail: {"))
      << missing.error().message();
}

}  // namespace
}  // namespace kiv::drovik
