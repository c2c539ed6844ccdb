/*
 * Checks the login that turns a stored record into a session: the request sent, the session fields
 * taken from the reply, and the errors and log records when a login is refused or its reply is
 * unusable. Each test has its own simulator and log capture, points a record at the simulator,
 * calls `NewDrovikSession` with the certificate to accept, and then compares the session, the
 * recorded requests and the log. Looped cases clear the faults first but share one log, so they
 * read its newest record, and a count after the loop covers all rounds.
 */
#include <gtest/gtest.h>

#include <string>

#include "drovik/session.hpp"
#include "sim/drovik_sim.hpp"
#include "testutil/certs.hpp"
#include "testutil/log_capture.hpp"
#include "util/base64.hpp"

namespace kiv::drovik {
namespace {

using kiv::sim::DrovikSim;
using kiv::sim::Fault;

// Used both as an exact path when reading requests back and as a pattern when adding faults.
constexpr const char* kLoginPath = "/cloudapi/1.0.0/sessions/provider";

class SessionTest : public ::testing::Test {
 protected:
  // By default this record logs in successfully; a test changes only the part it is about, such as
  // the password or, afterwards, the URL.
  model::Drovik record(std::string password = DrovikSim::kAdminPassword) const {
    model::Drovik drovik;
    drovik.URL = sim_.url();
    drovik.Username = "administrator@System";
    drovik.Password = std::move(password);
    return drovik;
  }

  // The password and its Base64 forms never reach the log.
  void expectNoPasswordInLog(const std::string& password) const {
    std::string text = log_.text();
    EXPECT_EQ(text.find(password), std::string::npos);
    // The Authorization header carries exactly this encoded pair, so logging the header as it
    // stands would be caught here.
    EXPECT_EQ(text.find(base64Encode("administrator@System:" + password)), std::string::npos);
  }

  // Declared before `sim_`, so capturing starts before the simulator is built and ends after it is
  // destroyed.
  kiv::testing::LogCapture log_;
  DrovikSim sim_;
};

TEST_F(SessionTest, LogsInAndAuthorisesLaterRequestsOverTheSameConnection) {
  auto session = NewDrovikSession(record(), sim_.certificate());
  ASSERT_TRUE(session) << session.error().message();

  auto logins = sim_.requestsTo(kLoginPath);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].method, "POST");
  EXPECT_EQ(logins[0].body, "");
  EXPECT_EQ(logins[0].header("Accept"), "application/json;version=34.0");
  EXPECT_EQ(logins[0].header("Authorization"),
            "Basic " + base64Encode(std::string("administrator@System:") + DrovikSim::kAdminPassword));

  std::string orgId = sim_.withState([](sim::DrovikState& state) { return state.orgIds.at("System"); });
  // The session's token must be one the simulator really issued, not just any text.
  EXPECT_EQ(sim_.withState([&](sim::DrovikState& state) { return state.tokens.count(session->AccessToken); }), 1u);
  EXPECT_EQ(session->OrgID, orgId);
  EXPECT_EQ(session->OrgName, "System");
  EXPECT_EQ(session->RoleName, "System Administrator");
  EXPECT_EQ(session->URL, sim_.url());
  EXPECT_EQ(session->PluginName, "Lumtra");
  EXPECT_EQ(session->Username, "administrator@System");
  EXPECT_EQ(log_.withMessage("Login to Drovik successfully!").size(), 1u);

  // Only the URL is set, so the Authorization header seen on these calls was added by the
  // session's client.
  net::Request call;
  call.url = sim_.url() + "/sim/echo";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(session->GetClient()->send(call));
  for (const auto& request : sim_.requestsTo("/sim/echo")) {
    EXPECT_EQ(request.header("Authorization"), "Bearer " + session->AccessToken);
  }
  // The login and the session's calls share one TLS connection.
  EXPECT_EQ(sim_.handshakes(), 1);
  EXPECT_EQ(sim_.connections(), 1u);
  expectNoPasswordInLog(DrovikSim::kAdminPassword);
  // The access token opens the account as well as the password does, so it must stay out of the
  // log too.
  EXPECT_EQ(log_.text().find(session->AccessToken), std::string::npos);
}

TEST_F(SessionTest, RefusedLoginShowsMaskedRecordAndReason) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::string password;
    int code;
    std::string responseText;
  };
  // The text shown depends on the status. 401 and 404 give the standard phrase even when a body
  // was sent. 500 gives the `message` member of a JSON body, a plain-text body as it is, or
  // nothing when the JSON has no `message`. 201 is refused as well, although it is a success
  // status.
  const Case cases[] = {
      {"wrong password", std::nullopt, "wrong-Passw0rd", 401, "Unauthorized"},
      {"401 with a body", Fault{.pathPattern = kLoginPath, .status = 401, .body = R"({"message":"nope"})"},
       DrovikSim::kAdminPassword, 401, "Unauthorized"},
      {"404", Fault{.pathPattern = kLoginPath, .status = 404, .body = "gone"}, DrovikSim::kAdminPassword, 404,
       "Not Found"},
      {"500 with an error reply",
       Fault{.pathPattern = kLoginPath,
             .status = 500,
             .body = R"({"minorErrorCode":"INTERNAL","message":"The database is down.","stackTrace":null})"},
       DrovikSim::kAdminPassword, 500, "The database is down."},
      {"500 with plain text",
       Fault{.pathPattern = kLoginPath, .status = 500, .body = "proxy failure", .contentType = "text/plain"},
       DrovikSim::kAdminPassword, 500, "proxy failure"},
      {"500 with JSON without message",
       Fault{.pathPattern = kLoginPath, .status = 500, .body = R"({"error":1})"}, DrovikSim::kAdminPassword,
       500, ""},
      {"201 is no login", Fault{.pathPattern = kLoginPath, .status = 201}, DrovikSim::kAdminPassword, 201,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clearFaults();
    // The wrong password needs no fault, because the simulator refuses it by itself.
    if (c.fault) sim_.addFault(*c.fault);
    auto session = NewDrovikSession(record(c.password), sim_.certificate());
    ASSERT_FALSE(session);
    const std::string& text = session.error().message();
    EXPECT_TRUE(text.starts_with("Can't login Drovik with the following:\n")) << text;
    EXPECT_NE(text.find("Drovik Information"), std::string::npos) << text;
    EXPECT_NE(text.find(sim_.url()), std::string::npos);
    EXPECT_NE(text.find("administrator@System"), std::string::npos);
    EXPECT_NE(text.find("******"), std::string::npos);
    EXPECT_EQ(text.find(c.password), std::string::npos);
    // With an empty response text the message still ends with the label and an empty line.
    EXPECT_TRUE(text.ends_with("\nResponse : \n" + c.responseText + "\n")) << text;

    auto failures = log_.withMessage("Can't login Drovik");
    // Earlier rounds leave their records in the log, so the last one belongs to this case.
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back()["url"], sim_.url());
    EXPECT_EQ(failures.back()["username"], "administrator@System");
    EXPECT_EQ(failures.back()["resp.code"], c.code);
    EXPECT_EQ(failures.back()["response"], c.responseText);
    expectNoPasswordInLog(c.password);
  }
}

TEST_F(SessionTest, AcceptedLoginWithUnusableReply) {
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
  };
  // The second and third cases add a token so that the token check passes and the body is what
  // fails.
  const Case cases[] = {
      {"no token header", Fault{.pathPattern = kLoginPath, .dropHeaders = {"X-Tarsel-Ostrel-Access-Token"}},
       "empty accessToken"},
      {"body not JSON",
       Fault{.pathPattern = kLoginPath,
             .body = "<html>",
             .addHeaders = {{"X-Tarsel-Ostrel-Access-Token", "t"}}},
       "parse login reply: the body is not JSON"},
      {"roles not a list",
       Fault{.pathPattern = kLoginPath,
             .body = R"({"roles":"admin"})",
             .addHeaders = {{"X-Tarsel-Ostrel-Access-Token", "t"}}},
       "parse login reply: member \"roles\" is not a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clearFaults();
    sim_.addFault(c.fault);
    auto session = NewDrovikSession(record(), sim_.certificate());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), c.error);
  }
  // One record for each case: success is logged once the status is accepted, before the token and
  // body are checked, so this message does not prove that a session was made.
  EXPECT_EQ(log_.withMessage("Login to Drovik successfully!").size(), 3u);
}

TEST_F(SessionTest, OrganisationIdIsTheLocationBeforeTheFirstAt) {
  // Only the first @ counts, so "org-1@site@x" gives "org-1", and text without one is kept whole.
  // The member's name is matched without regard to case, and an empty location is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {R"("location":"org-1@site@x")", "org-1"},
      {R"("location":"no-at-sign")", "no-at-sign"},
      {R"("location":"")", ""},
      {R"("LOCATION":"upper@site")", "upper"},
  };
  for (const auto& [member, orgId] : cases) {
    SCOPED_TRACE(member);
    sim_.clearFaults();
    // The body also holds an organisation id "o", which must not be taken for `OrgID`, and an
    // unknown member `extra`, which is ignored. The empty role list gives an empty `RoleName`.
    sim_.addFault(
        Fault{.pathPattern = kLoginPath,
              .body = R"({"org":{"name":"System","id":"o"},)" + member + R"(,"roles":[],"extra":[1]})",
              .addHeaders = {{"X-Tarsel-Ostrel-Access-Token", "tok"}}});
    auto session = NewDrovikSession(record(), sim_.certificate());
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->OrgID, orgId);
    EXPECT_EQ(session->OrgName, "System");
    EXPECT_EQ(session->RoleName, "");
    EXPECT_EQ(session->AccessToken, "tok");
  }
}

TEST_F(SessionTest, UnreachableOrUntrustedServer) {
  // The simulator's certificate is not trusted without being passed in.
  auto untrusted = NewDrovikSession(record(), nullptr);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("Post \"" + sim_.url() + kLoginPath + "\": "))
      << untrusted.error().message();
  // The record is written before the connection is made, so it appears even though the handshake
  // fails.
  EXPECT_EQ(log_.withMessage("NewDrovikSession, sending request").size(), 1u);

  model::Drovik bad = record();
  bad.URL = "not a url";
  EXPECT_FALSE(NewDrovikSession(bad, sim_.certificate()));
}

// The login goes only to the server that shows the checked certificate's own
// key. Another certificate that chains to something trusted (here the CA
// passed in; in the field a system root vouching for a relay at the stored
// address) gets no password.
TEST_F(SessionTest, PasswordGoesOnlyToTheCheckedCertificate) {
  kiv::testing::TestCert ca = kiv::testing::makeCa("Relay CA");
  kiv::testing::TestCert leaf = kiv::testing::makeLeaf(ca);
  // A second simulator is needed because its certificate must be signed by the CA made here; the
  // record is then pointed at it.
  DrovikSim sim({.cert = leaf});
  model::Drovik drovik = record();
  drovik.URL = sim.url();

  auto chained = NewDrovikSession(drovik, ca.cert);
  ASSERT_FALSE(chained);
  EXPECT_TRUE(chained.error().message().starts_with("Post \"" + sim.url() + kLoginPath + "\": "))
      << chained.error().message();
  // No request arrived at all, so the refusal came before the Authorization header could be sent.
  EXPECT_TRUE(sim.requests().empty());

  // The same server accepts the login once its own certificate is passed, which shows that the
  // certificate given was the only reason for the refusal above.
  auto checked = NewDrovikSession(drovik, leaf.cert);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(sim.requests().size(), 1u);
}

}  // namespace
}  // namespace kiv::drovik
