#include <gtest/gtest.h>

#include "drovik/account.hpp"
#include "testutil/drovik_session_fixture.hpp"

namespace kiv::drovik {
namespace {

using kiv::sim::Fault;
using kiv::sim::RegistrationState;

// Holds the five characters that XML markup reserves: ampersand, both angle brackets, double quote
// and apostrophe. If one of them went out unescaped, the expected request body below would no
// longer match.
constexpr const char* kNasty = "S3cret&<pass>\"'";

class AccountTest : public kiv::testing::DrovikSessionTest {
 protected:
  // The lookup uses at(), so a missing System organisation throws instead of quietly adding an
  // empty id that would then turn up in the expected paths.
  std::string orgId() {
    return sim_.withState([](sim::DrovikState& state) { return state.orgIds.at("System"); });
  }
  // Users are keyed by name and organisation, so "lumtra-svc" is looked up as "lumtra-svc@System".
  // The caller gets a copy that stays valid after withState returns, or nullopt for an unknown
  // name. The lambda spells out its return type because its two return statements have different
  // types.
  std::optional<sim::DrovikUser> user(const std::string& name) {
    return sim_.withState([&](sim::DrovikState& state) -> std::optional<sim::DrovikUser> {
      auto found = state.users.find(name + "@System");
      if (found == state.users.end()) return std::nullopt;
      return found->second;
    });
  }
  // Builds the absolute href a request should carry for the role, with the id taken from the
  // simulator. An unknown role gives an empty string, so check that the role exists before relying
  // on this in an expected body.
  std::string roleHref(const std::string& name) {
    return sim_.withRegistration([&](RegistrationState& reg) {
      for (const auto& role : reg.roles) {
        if (role.name == name) return sim_.url() + "/api/admin/role/" + role.id;
      }
      return std::string();
    });
  }
  // Drops each role with this name; a name that is not there changes nothing.
  void removeRole(const std::string& name) {
    sim_.withRegistration([&](RegistrationState& reg) {
      std::erase_if(reg.roles, [&](const sim::SimRole& role) { return role.name == name; });
    });
  }
};

TEST_F(AccountTest, CreatesTheAccountWithTheServiceRoleAndAnEscapedPassword) {
  ASSERT_TRUE(CreateServiceAccount(session_, "lumtra-svc", kNasty));

  // The role query has to come first, because the POST body embeds the href it returns.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/admin/roles/query",
                                               "POST /api/admin/org/" + orgId() + "/users"}));
  auto requests = sim_.requests();
  // Percent-decoded, the filter reads (name==*Lumtra-Service*), with a wildcard on both sides of
  // the role name.
  EXPECT_EQ(requests[0].query, "filter=%28name%3D%3D%2ALumtra-Service%2A%29&filterEncoded=true");
  const auto& post = requests[1];
  EXPECT_EQ(post.header("Accept"), "application/*+xml;version=34.0");
  EXPECT_FALSE(post.hasHeader("Content-Type"));
  // The body is compared as one string, so element order counts as well as content. An update
  // writes the same elements in a different order, with the quotas last.
  EXPECT_EQ(post.body,
            "<root:User xmlns:root=\"http://www.tarsel.com/drovik/v1.5\" name=\"lumtra-svc\">"
            "<root:IsEnabled>true</root:IsEnabled><root:StoredVmQuota>0</root:StoredVmQuota>"
            "<root:DeployedVmQuota>0</root:DeployedVmQuota>"
            "<root:Role href=\"" +
                roleHref("Lumtra-Service") +
                "\" type=\"\"></root:Role>"
                "<root:Password>S3cret&amp;&lt;pass&gt;&#34;&#39;</root:Password></root:User>");

  // The simulator's XML parser gives back exactly the password that was chosen.
  auto created = user("lumtra-svc");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->password, kNasty);
  EXPECT_EQ(created->roles, std::vector<std::string>{"Lumtra-Service"});
  EXPECT_EQ(log_.withMessage("CreateServiceAccount").back()["resp.code"], 201);
  // The request trace does include the body, but with the password element masked. Finding the
  // trace first matters: without it, the check that the password is not logged would also pass if
  // nothing had been traced at all.
  auto traced = log_.withMessage("Sending HTTP request: \"POST /api/admin/org/", true);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_NE(traced[0]["msg"].get<std::string>().find("<root:Password>******</root:Password>"),
            std::string::npos);
  expectNotLogged(kNasty);
}

TEST_F(AccountTest, MissingServiceRoleFallsBackToSystemAdministrator) {
  removeRole("Lumtra-Service");
  ASSERT_TRUE(CreateServiceAccount(session_, "lumtra-svc", "Passw0rd!"));

  // The first query looks for Lumtra-Service and finds nothing, the second asks for the default
  // role, and the account is then created with that one.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/admin/roles/query", "GET /api/admin/roles/query",
                                               "POST /api/admin/org/" + orgId() + "/users"}));
  EXPECT_EQ(user("lumtra-svc")->roles, std::vector<std::string>{"System Administrator"});
  auto fallback = log_.withMessage("CreateServiceAccount, GetRoleHerfByName");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(
      fallback[0]
              ["Can't find the Lumtra-Service role when creating service account, and use the default role"],
      "'System Administrator'");

  // With both roles gone the fallback fails too. Clearing the recorded requests lets the next
  // check show exactly two queries and no POST, so no account without a role is attempted.
  removeRole("System Administrator");
  sim_.clearRequests();
  auto failed = CreateServiceAccount(session_, "other-svc", "Passw0rd!");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "can't find role by System Administrator");
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/admin/roles/query", "GET /api/admin/roles/query"}));
}

TEST_F(AccountTest, RefusedCreationGivesDroviksReasonOrTheGenericError) {
  const std::string usersPath = "/api/admin/org/.*/users";
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    // An empty string stands for the generic "Create Service Account Failed." and is replaced by
    // it in the final comparison.
    std::string error;
  };
  // The first case needs no fault, since the simulator itself refuses a name that was added
  // beforehand. The others show that a message is taken from an XML reply, while a body that is
  // not XML falls back to the generic text.
  const Case cases[] = {
      {"existing user", std::nullopt, "The user lumtra-svc already exists."},
      {"200 is no creation", Fault{.method = "POST", .pathPattern = usersPath, .status = 200}, ""},
      {"reply that is not XML",
       Fault{.method = "POST", .pathPattern = usersPath, .status = 500, .body = "gateway down"},
       "Create Service Account Failed."},
      {"XML reply with a message",
       Fault{.method = "POST",
             .pathPattern = usersPath,
             .status = 400,
             .body = R"(<x:Error xmlns:x="urn:e" x:message="Quota exceeded."/>)"},
       "Quota exceeded."},
  };
  sim_.addUser("lumtra-svc", "System", "old-Passw0rd", {"Lumtra-Service"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults from the previous case must go, or they could answer this case's POST as well.
    sim_.clearFaults();
    if (c.fault) sim_.addFault(*c.fault);
    // The 200 case uses a name that is still free, so its failure can come only from the status
    // and not from a duplicate user.
    auto created = CreateServiceAccount(
        session_, c.fault && c.fault->status == 200 ? "new-svc" : "lumtra-svc", "Passw0rd!");
    ASSERT_FALSE(created);
    // A 200 reply carries the created user, which is no error document with a message.
    EXPECT_EQ(created.error().message(), c.error.empty() ? "Create Service Account Failed." : c.error);
  }
}

TEST_F(AccountTest, UpdateKeepsTheRoleAndSetsThePassword) {
  // The user starts with a role other than Lumtra-Service, so an update that put in the service
  // role instead of keeping the current one would show up.
  sim_.addUser("lumtra-svc", "System", "old-Passw0rd", {"System Administrator"});
  ASSERT_TRUE(UpdateServiceAccount(session_, "lumtra-svc", kNasty));

  auto updated = user("lumtra-svc");
  EXPECT_EQ(updated->password, kNasty);
  EXPECT_EQ(updated->roles, std::vector<std::string>{"System Administrator"});
  // Three steps: find the user, look up the href of the role it already has, then PUT to the
  // user's own id.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /api/admin/users/query", "GET /api/admin/roles/query",
                                               "PUT /api/admin/user/" + updated->id}));
  auto put = sim_.requests().back();
  EXPECT_EQ(put.body,
            "<root:User xmlns:root=\"http://www.tarsel.com/drovik/v1.5\" name=\"lumtra-svc\">"
            "<root:IsEnabled>true</root:IsEnabled>"
            "<root:Role href=\"" +
                roleHref("System Administrator") +
                "\" type=\"\"></root:Role>"
                "<root:Password>S3cret&amp;&lt;pass&gt;&#34;&#39;</root:Password>"
                "<root:StoredVmQuota>0</root:StoredVmQuota><root:DeployedVmQuota>0</root:DeployedVmQuota></"
                "root:User>");
  expectNotLogged(kNasty);

  // Drovik's refusal of the update is logged, not reported.
  for (int status : {403, 500}) {
    // Each fault serves one request, so the 403 is used up before the 500 is added and each round
    // sees its own status.
    sim_.addFault(Fault{.method = "PUT",
                        .pathPattern = "/api/admin/user/.*",
                        .status = status,
                        .body = "refused " + std::to_string(status),
                        .times = 1});
    ASSERT_TRUE(UpdateServiceAccount(session_, "lumtra-svc", "Other-Passw0rd"));
    EXPECT_EQ(log_.withMessage("Update service account").back()["response"],
              "refused " + std::to_string(status));
  }
}

TEST_F(AccountTest, UserLookupTakesOnlyTheExactName) {
  // "svc-old" contains "svc", so it can come back from a query that matches part of a name. The
  // lookup must still report no user, and the update must pass that error on.
  sim_.addUser("svc-old", "System", "Passw0rd!", {"System Administrator"});
  auto missing = GetDrovikUser(session_, "svc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "can't find Drovik user");
  auto failedUpdate = UpdateServiceAccount(session_, "svc", "Passw0rd!");
  ASSERT_FALSE(failedUpdate);
  EXPECT_EQ(failedUpdate.error().message(), "can't find Drovik user");

  // The simulator lists "svc-old" before "svc": the first record is passed over.
  sim_.addUser("svc", "System", "Passw0rd!", {"Lumtra-Service"});
  auto found = GetDrovikUser(session_, "svc");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Username, "svc");
  EXPECT_EQ(found->RoleName, "Lumtra-Service");
  EXPECT_EQ(found->XMLNamespace, "http://www.tarsel.com/drovik/v1.5");
  EXPECT_EQ(found->Href, sim_.url() + "/api/admin/user/" + user("svc")->id);

  // A refused user query must surface as an error even though "svc" exists and was found a moment
  // ago.
  sim_.addFault(Fault{.pathPattern = "/api/admin/users/query", .status = 500, .body = R"({"message":"x"})"});
  EXPECT_FALSE(GetDrovikUser(session_, "svc"));
}

TEST_F(AccountTest, RefusedRoleQueryFindsNoRole) {
  sim_.addFault(Fault{.pathPattern = "/api/admin/roles/query", .status = 503, .body = "busy"});
  auto href = GetRoleHerfByName(session_, PeerText("Lumtra-Service"));
  ASSERT_FALSE(href);
  EXPECT_EQ(href.error().message(), "can't find role by Lumtra-Service");
  EXPECT_EQ(log_.withMessage("Get role herf by name").back()["resp.StatusCode"], 503);
  EXPECT_EQ(log_.withMessage("Get role herf with issue").back()["response"], "busy");
}

}  // namespace
}  // namespace kiv::drovik
