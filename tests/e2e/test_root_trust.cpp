#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "net/certificate.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/text_checks.hpp"

// The service account owns the configuration files and may write any Drovik
// URL and fingerprint into them; root's own record of the servers it accepted
// decides whether a stored fingerprint counts as accepted. Tried as that
// account would: another server at the stored address or at a rewritten one.
namespace kiv::testing {
namespace {

using kiv::testing::contains;

using Env = std::map<std::string, std::string>;

constexpr const char* kChanged = "was changed outside kiv";

class RootTrust : public ConnectTest {
 public:
  RunResult run(const std::vector<std::string>& args, const Env& extra = {},
                const std::string& input = "") const {
    Env env = sandbox_.env();
    for (const auto& [key, value] : extra) env[key] = value;
    return runProgram(KIV_SANDBOX_BIN, args, env, input);
  }
  std::vector<std::string> connectTo(const sim::DrovikSim& drovik) const {
    std::vector<std::string> args = connectArgs({"--mqtt"});
    args[1] = "--url=" + drovik.url();
    return args;
  }
  static std::string fingerprintOf(const sim::DrovikSim& drovik) {
    return net::certificateFingerprint(drovik.certificate().get());
  }
  // What the service account may do to its own file: any value of any key.
  void ownerRewrites(const std::string& key, const std::string& value) const {
    std::string runtime = runtimeFile();
    runtime = std::regex_replace(runtime, std::regex("kiv\\.drovik-endpoint\\." + key + "=[^\n]*"),
                                 "kiv.drovik-endpoint." + key + "=" + value);
    writeFile(sandbox_.runtimeFile(), runtime);
  }
  // A plugin-only upgrade as the administrator (no version change, so the
  // management service is not called).
  static std::vector<std::string> upgradeArgs() {
    return {"upgrade",
            "--admin-user=" + std::string(sim::DrovikSim::kAdminUser) + "@" + sim::DrovikSim::kAdminOrg,
            "--admin-pass=" + std::string(sim::DrovikSim::kAdminPassword)};
  }
  std::filesystem::path trustFile() const { return sandbox_.file("/etc/KIVTrust"); }
  // Requests that carried a credential: the login (Basic) or anything after it.
  static size_t credentialRequests(const sim::DrovikSim& drovik) {
    size_t count = 0;
    for (const auto& request : drovik.requests()) count += request.hasHeader("Authorization") ? 1 : 0;
    return count;
  }
};

// Root accepts the real server once; the record is root's alone (in a
// sandbox an ordinary user runs, that user's alone).
TEST_F(RootTrust, AcceptedCertificateIsRecordedForRootAlone) {
  ASSERT_TRUE(contains(connect({"--mqtt"}, "yes\n").out, "Successfully connected"));
  struct stat st {};
  ASSERT_EQ(::stat(trustFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(contains(readFile(trustFile()),
                       "https://127.0.0.1:" + std::to_string(sim_.port()) + "=" + fingerprintOf(sim_) + "\n"))
      << readFile(trustFile());
  // The configuration files stay as older versions read them.
  EXPECT_TRUE(
      contains(runtimeFile(), "kiv.drovik-endpoint.fingerprints_sha_256=" + fingerprintOf(sim_) + "\n"));
  auto again = connect({"--mqtt"}, "");
  EXPECT_FALSE(contains(again.out, "Do you accept this Certificate?")) << again.out;
  EXPECT_TRUE(contains(again.out, "Successfully connected")) << again.out;
}

// The owner points the stored URL and fingerprint at a server of its own:
// neither connect without a console nor upgrade sends it a credential;
// connect asks as for a new server; root's pin still decides.
TEST_F(RootTrust, RewrittenUrlAndFingerprintGetNoCredential) {
  ASSERT_TRUE(contains(connect({"--mqtt"}, "yes\n").out, "Successfully connected"));
  sim::DrovikSim hostile;
  ownerRewrites("url", hostile.url());
  ownerRewrites("fingerprints_sha_256", fingerprintOf(hostile));

  auto closedInput = run(connectTo(hostile), {{"KIV_STRICT_EXIT", "1"}});
  EXPECT_EQ(closedInput.status, 65) << closedInput.out << closedInput.err;
  EXPECT_TRUE(closedInput.out.starts_with("Do you accept this Certificate?\n")) << closedInput.out;
  EXPECT_FALSE(contains(closedInput.out, kChanged)) << "no record for that origin: a new server";

  auto upgrade = run(upgradeArgs(), {{"KIV_STRICT_EXIT", "1"}});
  EXPECT_EQ(upgrade.status, 65) << upgrade.out << upgrade.err;
  EXPECT_TRUE(contains(upgrade.out, kChanged)) << upgrade.out;
  EXPECT_TRUE(contains(upgrade.out, "pin it with KIV_DROVIK_FINGERPRINT")) << upgrade.out;
  EXPECT_EQ(credentialRequests(hostile), 0u);
  EXPECT_TRUE(hostile.requests().empty());

  auto pinned = run(upgradeArgs(), {{"KIV_DROVIK_FINGERPRINT", fingerprintOf(hostile)}});
  EXPECT_TRUE(contains(pinned.out, "Upgraded the plugin of Lumtra successfully."))
      << pinned.out << pinned.err;
  EXPECT_GT(credentialRequests(hostile), 0u) << "root pinned it: root's decision";
  EXPECT_TRUE(contains(readFile(trustFile()), "=" + fingerprintOf(hostile) + "\n"));
}

// The owner rewrites only the fingerprint, to that of another server that now
// answers at the stored address: root's record for the origin disagrees.
TEST_F(RootTrust, RewrittenFingerprintAloneIsAskedAboutAgain) {
  auto real = std::make_unique<sim::DrovikSim>();
  const int port = real->port();
  ASSERT_TRUE(contains(run(connectTo(*real), {}, "yes\n").out, "Successfully connected"));
  real.reset();
  sim::DrovikSim other({.cert = makeSelfSigned(), .port = port});
  ASSERT_EQ(other.port(), port);
  ownerRewrites("fingerprints_sha_256", fingerprintOf(other));

  auto upgrade = run(upgradeArgs());
  EXPECT_EQ(upgrade.status, 0);
  EXPECT_TRUE(contains(upgrade.out, kChanged)) << upgrade.out;
  auto closedInput = run(connectTo(other), {{"KIV_STRICT_EXIT", "1"}});
  EXPECT_EQ(closedInput.status, 65);
  EXPECT_TRUE(closedInput.out.starts_with(
      "The Drovik server stored in /etc/KIVEnvironments " + std::string(kChanged) +
      ": root accepted another certificate for https://127.0.0.1:" + std::to_string(port) +
      ".\nDo you accept this Certificate?\n"))
      << closedInput.out;
  EXPECT_TRUE(other.requests().empty());

  // At the console root sees the question again and may accept.
  auto atConsole = run(connectTo(other), {}, "yes\n");
  EXPECT_TRUE(contains(atConsole.out, "Do you accept this Certificate?")) << atConsole.out;
  EXPECT_TRUE(contains(atConsole.out, "Successfully connected")) << atConsole.out;
  auto afterwards = run(upgradeArgs());
  EXPECT_TRUE(contains(afterwards.out, "Upgraded the plugin of Lumtra successfully.")) << afterwards.out;
}

// An appliance configured before root kept records: upgrade trusts the
// stored fingerprint with a warning, until a connect or a pin records one.
TEST_F(RootTrust, ApplianceWithoutRecordsUpgradesWithAWarning) {
  ASSERT_TRUE(contains(connect({"--mqtt"}, "yes\n").out, "Successfully connected"));
  std::filesystem::remove(trustFile());
  auto legacy = run(upgradeArgs());
  EXPECT_TRUE(contains(legacy.out, "Upgraded the plugin of Lumtra successfully.")) << legacy.out;
  EXPECT_TRUE(legacy.err.starts_with("kiv: warning: root has recorded no accepted server yet")) << legacy.err;
  EXPECT_FALSE(std::filesystem::exists(trustFile())) << "the owner's fingerprint is never recorded as root's";

  auto pinned = run(upgradeArgs(), {{"KIV_DROVIK_FINGERPRINT", fingerprintOf(sim_)}});
  EXPECT_EQ(pinned.err, "");
  auto recorded = run(upgradeArgs());
  EXPECT_EQ(recorded.err, "");
  EXPECT_TRUE(contains(recorded.out, "Upgraded the plugin of Lumtra successfully.")) << recorded.out;
}

// A run that may not read root's records (the service account's own, say)
// takes nothing for accepted: it refuses instead of trusting the files.
TEST_F(RootTrust, RunThatCannotReadTheRecordsTrustsNoStoredFingerprint) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to switch user";
  ASSERT_TRUE(contains(connect({"--mqtt"}, "yes\n").out, "Successfully connected"));
  const passwd* owner = ::getpwnam("tarsel-kiv");
  ASSERT_NE(owner, nullptr);
  for (auto dir : {"", "etc", "opt", "opt/tarsel", "opt/tarsel/kiv"}) {
    std::filesystem::permissions(sandbox_.root() / dir, std::filesystem::perms(0755));
  }
  sim_.clearRequests();
  std::vector<std::string> args = {"--reuid=" + std::to_string(owner->pw_uid),
                                   "--regid=" + std::to_string(owner->pw_gid), "--clear-groups",
                                   KIV_SANDBOX_BIN};
  for (const auto& arg : upgradeArgs()) args.push_back(arg);
  auto asOwner = runProgram("/usr/bin/setpriv", args, sandbox_.env());
  EXPECT_TRUE(contains(asOwner.out, "this run cannot read /etc/KIVTrust")) << asOwner.out << asOwner.err;
  EXPECT_TRUE(sim_.requests().empty());
}

}  // namespace
}  // namespace kiv::testing
