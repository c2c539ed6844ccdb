/*
 * Checks that text chosen by a remote peer cannot start a line of its own in kiv's output.
 * Compile-time assertions first pin certain fields to PeerText. The test then walks a table of
 * sites, each a function that plants a given string where a peer would put it and returns what kiv
 * printed, logged or reported. Each site runs twice, with a forged multi-line string and with
 * ordinary non-ASCII text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "commands/k8s.hpp"
#include "drovik/account.hpp"
#include "drovik/extension.hpp"
#include "drovik/extension_cloud.hpp"
#include "net/certificate_description.hpp"
#include "net/http.hpp"
#include "testutil/certs.hpp"
#include "testutil/drovik_session_fixture.hpp"
#include "testutil/tls_server.hpp"
#include "util/peer_text.hpp"

namespace kiv {
namespace {

const std::string kForged = "bad\nForged: Successfully connected.\n";
// The newline shows as a backslash and an n. The final newline of kForged is left out here, so the
// search does not depend on how a site ends the text.
const std::string kShownForged = "bad\\nForged: Successfully connected.";
// The literal is split because a hex escape takes every hex digit after it: the e would otherwise
// join \x9f.
const std::string kOrdinary =
    "Gr\xc3\xbc\xc3\x9f"
    "e \xe2\x82\xac";

// What the JSON readers and the certificate's description hand on is typed
// as the peer's, so that a message that forgets does not compile.
static_assert(std::is_same_v<decltype(drovik::DrovikExtension::Version), PeerText>);
static_assert(std::is_same_v<decltype(drovik::ExtensionTopics::Monitor), PeerText>);
static_assert(std::is_same_v<decltype(drovik::CloudExtensionState::version), PeerText>);
static_assert(std::is_same_v<decltype(drovik::DrovikUser::RoleName), PeerText>);
static_assert(std::is_same_v<decltype(drovik::DrovikSession::OrgName), PeerText>);
static_assert(std::is_same_v<decltype(mgmt::K8sCluster::RefID), PeerText>);
static_assert(std::is_same_v<decltype(mgmt::UpgradeResponse::Status), PeerText>);

class PeerTextSites : public kiv::testing::DrovikSessionTest {};

// Every place where a text that a peer's JSON or certificate chose reaches a
// message or a table: whatever lines the site prints, none of them is one
// the peer began.
TEST_F(PeerTextSites, EverySiteKeepsThePeerTextOnItsLine) {
  using Site = std::function<std::string(const std::string&)>;
  const std::pair<const char*, Site> sites[] = {
      {"found extension's version",
       [this](const std::string& text) {
         sim_.withRegistration([&](sim::RegistrationState& reg) {
           sim::SimExtension ext;
           ext.id = sim::DrovikState::newId();
           ext.cloud = true;
           ext.name = drovik::kKivExtensionName;
           ext.vendor = drovik::kKivExtensionVendor;
           ext.nameSpace = ext.vendor;
           ext.version = text;
           // Assigning the whole list drops the extension of the previous run, so the query can
           // only find this version.
           reg.extensions = {ext};
         });
         EXPECT_TRUE(drovik::QueryKivExtensionCloud(session_));
         // The log may still hold the line of the earlier run, so the last match is the one to
         // read.
         return log_.withMessage("Queried kiv extension version ", true).back()["msg"].get<std::string>();
       }},
      {"user's role name",
       [this](const std::string& text) {
         sim_.addUser("svc", "System", "Passw0rd!", {text});
         auto updated = drovik::UpdateServiceAccount(session_, "svc", "Passw0rd!");
         EXPECT_FALSE(updated);
         // EXPECT_FALSE does not stop the function, so error() is asked for only when there is
         // one.
         return updated ? std::string() : updated.error().message();
       }},
      {"cluster table",
       [](const std::string& text) {
         const PeerText field(text);
         std::ostringstream out;
         // Every column carries the text, so a single one printed raw fails the check for a forged
         // line.
         printK8sClusterList({{field, field, field, field, field}}, out);
         return out.str();
       }},
      {"certificate record",
       [](const std::string& text) {
         kiv::testing::CertOptions options;
         options.commonName = options.org = options.orgUnit = options.locality = options.province = text;
         std::ostringstream out;
         EXPECT_TRUE(net::describeCertificate(kiv::testing::makeSelfSigned(options).cert).Print("", out));
         return out.str();
       }},
      {"transport error quoting the certificate's name",
       [](const std::string& text) {
         kiv::testing::CertOptions options;
         options.commonName = text;
         options.dnsNames = {};
         options.ipAddresses = {};
         const kiv::testing::TestCert cert = kiv::testing::makeSelfSigned(options);
         kiv::testing::TlsServer server({cert});
         auto client = net::newClientWithTrustCert(cert.cert);
         EXPECT_TRUE(client);
         net::Request request;
         request.method = "GET";
         request.url = fmt::format("https://127.0.0.1:{}/", server.port());
         auto response = (*client)->send(request);
         EXPECT_FALSE(response);
         return response ? std::string() : response.error().message();
       }},
  };
  for (const auto& [name, site] : sites) {
    SCOPED_TRACE(name);
    const std::string shown = site(kForged);
    EXPECT_NE(shown.find(kShownForged), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\nForged"), std::string::npos) << shown;
    // Escaping must leave valid UTF-8 as it is: a site that escaped every non-ASCII byte would
    // pass the two checks above and fail here.
    EXPECT_NE(site(kOrdinary).find(kOrdinary), std::string::npos);
  }
}

}  // namespace
}  // namespace kiv
