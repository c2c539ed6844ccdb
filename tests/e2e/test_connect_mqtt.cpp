/*
 * Runs the connect command with --mqtt against the Drovik simulator and checks the output, the
 * runtime file, the log and the state the simulator ends up with. A test first seeds the
 * simulator, the runtime file or the plugin package, then runs the program with its answers on
 * standard input, and finally compares both sides. Failing runs are held to a snapshot of the
 * runtime file taken just before them, since they must not change it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "testutil/connect_fixture.hpp"
#include "testutil/text_checks.hpp"

namespace kiv::testing {
namespace {

using kiv::testing::contains;

// Gives the first extension token the simulator holds, copied out while its state is accessible,
// or an empty string when there is none. A caller must rule out the empty case first, because
// every output contains an empty string.
std::string tokenOf(ConnectTest& test) {
  return test.sim_.withRegistration([](sim::RegistrationState& state) {
    return state.extensionTokens.empty() ? std::string() : state.extensionTokens.begin()->first;
  });
}

class ConnectMqtt : public ConnectTest {};

TEST_F(ConnectMqtt, FirstConnectAsksForCertificateAndStoresResult) {
  auto result = connect({"--mqtt"}, "yes\n");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Do you accept this Certificate?\n  ")) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "agree(yes):"));
  EXPECT_TRUE(result.out.ends_with("Successfully connected and configured with Drovik for Lumtra.\n"));
  for (auto row : {"Drovik URL", "Lumtra Service Account", "MQTT Triplet", "MQTT Topic of Monitor",
                   "MQTT Topic of Response", "Lumtra extension UUID"}) {
    // The border may stand on either side of the label, so the check holds whether the column is
    // aligned left or right.
    EXPECT_TRUE(contains(result.out, std::string("| ") + row) ||
                contains(result.out, std::string(" ") + row + " |"))
        << row;
  }
  for (auto hidden :
       {"Drovik Finger Prints", "AMQP Host", "MQTT Token", "Lumtra Service Password", "MQTT Enabled"}) {
    EXPECT_FALSE(contains(result.out, hidden)) << hidden;
  }
  EXPECT_TRUE(contains(result.out, "| Tarsel/Lumtra/1.0.0 "));

  std::string runtime = runtimeFile();
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.url=" + sim_.url() + "\n")) << runtime;
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.mqtt.boot=true\n"));
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.amqp-boot=false\n"));
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.sapass=ENC:"));
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.mqtt.ext-token=ENC:"));
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.fingerprints_sha_256="));
  EXPECT_FALSE(contains(runtime, "kiv.drovik-endpoint.password"));

  std::string token = tokenOf(*this);
  ASSERT_FALSE(token.empty());
  expectSecretsHidden(result, {token, kServicePass, sim::DrovikSim::kAdminPassword});

  // Reading the values back in clear shows that the ENC: entries can be decrypted again, which the
  // prefix checks above cannot tell.
  auto show = sandbox_.run({"show", "--show-password"});
  EXPECT_TRUE(contains(show.out, token));
  EXPECT_TRUE(contains(show.out, kServicePass));
}

// A Drovik addressed by an IPv6 literal: the certificate is fetched from
// and the session logs in at the address inside the brackets.
TEST_F(ConnectMqtt, ConnectsToAnIpv6Literal) {
  // The certificate has to name ::1, the address the URL uses, for it to match the server being
  // addressed.
  CertOptions onIpv6;
  onIpv6.ipAddresses = {"::1"};
  sim::DrovikSim v6({.cert = makeSelfSigned(onIpv6), .bindAddress = "::1"});
  std::vector<std::string> args = connectArgs({"--mqtt"});
  // The brackets are part of the URL only; the simulator above is bound to the bare address.
  args[1] = "--url=" + v6.url("[::1]");
  auto result = sandbox_.run(args, "yes\n");
  EXPECT_TRUE(result.out.ends_with("Successfully connected and configured with Drovik for Lumtra.\n"))
      << result.out << result.err;
  // The login is looked for on this simulator, not the fixture's sim_, to prove that the session
  // really went to the IPv6 address.
  EXPECT_FALSE(v6.requestsTo("/cloudapi/1.0.0/sessions/provider").empty());
  EXPECT_TRUE(
      contains(runtimeFile(), "kiv.drovik-endpoint.url=https://[::1]:" + std::to_string(v6.port()) + "\n"));
}

TEST_F(ConnectMqtt, SameCertificateIsNotAskedAgainButChangedOneIs) {
  ASSERT_EQ(connect({"--mqtt"}, "yes\n").status, 0);
  // No input is given, so the run can succeed only if the stored certificate is recognised without
  // a question.
  auto again = connect({"--mqtt"}, "");
  EXPECT_FALSE(contains(again.out, "Do you accept this Certificate?"));
  EXPECT_TRUE(contains(again.out, "Successfully connected"));

  std::string before = runtimeFile();
  auto other = sim::DrovikSim();  // another server, another certificate
  auto args = connectArgs({"--mqtt"});
  args[1] = "--url=" + other.url();
  // Only the full word "yes" accepts; "y" counts as a refusal, and the output ends at the
  // question.
  auto refused = sandbox_.run(args, "y\n");
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.out.ends_with("agree(yes):")) << refused.out;
  EXPECT_EQ(runtimeFile(), before);
}

// Each case stops connect at a different check, from the empty URL to the login that Drovik
// refuses. All of them exit with 0, so the message and the unchanged runtime file are what tell
// failure from success.
TEST_F(ConnectMqtt, EarlyStepFailuresPrintAndChangeNothing) {
  struct Case {
    std::vector<std::string> extra;
    std::string expected;
  } cases[] = {
      {{"--url="}, "Drovik Setting for Lumtra.URL is empty!\n"},
      {{"--url=/"}, "Invalid url. It should start with 'https://'\n"},
      {{"--sa-user=Kiv", "--force"}, "The value of sa-user must be lower-case letters!\n"},
      {{"--sa-pass=short"}, "The service account password does not meet criteria"},
      {{"--admin-pass=wrong"}, "Can't login Drovik with the following:\n"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so a change is reported against the case that made it.
    std::string before = runtimeFile();
    std::vector<std::string> extra = c.extra;
    extra.emplace_back("--mqtt");
    auto result = connect(extra, "yes\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(contains(result.out, c.expected)) << result.out;
    EXPECT_FALSE(contains(result.out, "Successfully connected"));
    EXPECT_EQ(runtimeFile(), before);
  }
  // The wrong administrator password is noticed only by trying it, so the log must show that the
  // login step was reached.
  EXPECT_TRUE(contains(readFile(sandbox_.logFile()), "Step 4: login to Drovik"));
}

TEST_F(ConnectMqtt, MqttAfterAmqpRemovesOldRegistrationAndKeepsItsValues) {
  // Plants a registration such as an earlier AMQP connect leaves behind, with a fixed id so that
  // its DELETE request can be recognised below.
  sim_.withRegistration([](sim::RegistrationState& state) {
    sim::SimExtension old;
    old.id = "0b1f7cc4-3f0f-4c5e-9a57-7e3f63d1a0aa";
    old.name = "Lumtra";
    old.nameSpace = "com.tarsel.drovik.kiv";
    old.exchange = "oldExchange";
    old.routingKey = "oldkey";
    old.enabled = true;
    state.extensions.push_back(old);
  });
  // A leftover AMQP value in the runtime file; it must survive the change to MQTT.
  writeFile(sandbox_.runtimeFile(), runtimeFile() + "kiv.drovik-endpoint.amqp-host=broker.old\n");
  auto result = connect({"--mqtt"}, "yes\n");
  ASSERT_TRUE(contains(result.out, "Successfully connected")) << result.out;
  auto log = calls();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "DELETE /api/admin/extension/service/0b1f7cc4-3f0f-4c5e-9a57-7e3f63d1a0aa"),
            log.end());
  bool oldLeft = sim_.withRegistration([](sim::RegistrationState& state) {
    // Cloud extensions are left out of the search, so one registered under the same namespace does
    // not count as the old entry.
    return std::any_of(state.extensions.begin(), state.extensions.end(), [](const sim::SimExtension& e) {
      return e.nameSpace == "com.tarsel.drovik.kiv" && !e.cloud;
    });
  });
  EXPECT_FALSE(oldLeft);
  // Keeping and showing are separate: the old host stays in the file, while show leaves its row
  // out once MQTT is in use.
  EXPECT_TRUE(contains(runtimeFile(), "kiv.drovik-endpoint.amqp-host=broker.old\n"));
  auto show = sandbox_.run({"show"});
  EXPECT_TRUE(contains(show.out, "MQTT Triplet"));
  EXPECT_FALSE(contains(show.out, "AMQP Host"));
}

// The package is read before anything is removed: without a usable one,
// Drovik keeps the plugin it has.
TEST_F(ConnectMqtt, UnusablePackageKeepsTheInstalledPlugin) {
  const std::string installed = "urn:ostrel:uiPlugin:0b7e5a6c-installed";
  // Replaces the simulator's plugin list with one uploaded plugin, whose id must still be there
  // after both failing runs.
  sim_.withRegistration([&](sim::RegistrationState& state) {
    state.plugins = {{.id = installed, .descriptor = {{"pluginName", "Lumtra"}}, .uploaded = true}};
  });
  const auto package = sandbox_.file("/opt/tarsel/kiv/plugin.zip");
  // The order suits the single package path: the first pass removes the file, the second creates
  // it again with content that is no zip archive.
  for (const char* kind : {"missing", "not a zip"}) {
    SCOPED_TRACE(kind);
    if (std::string(kind) == "missing")
      std::filesystem::remove(package);
    else
      writeFile(package, "PK not really");
    const std::string before = runtimeFile();
    // Emptied on each pass, so that the step line found afterwards was written by this run and not
    // by the one before.
    writeFile(sandbox_.logFile(), "");
    auto result = connect({"--mqtt"}, "yes\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(contains(result.out, "open plugin package")) << result.out;
    EXPECT_FALSE(contains(result.out, "Successfully connected"));
    EXPECT_TRUE(
        contains(readFile(sandbox_.logFile()), "Step 6: create service account and install ui-plugin"));
    EXPECT_EQ(runtimeFile(), before);
    auto plugins = sim_.withRegistration([](sim::RegistrationState& state) { return state.plugins; });
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0].id, installed);
    // Finding the plugin at the end would not exclude a removal followed by a new upload, so the
    // requests themselves are searched for a DELETE.
    for (const auto& call : calls()) EXPECT_FALSE(call.starts_with("DELETE /cloudapi/extensions/ui")) << call;
  }
}

// A run reaches the package by its name once: one guarded open, whose
// descriptor gives the manifest, the size announced and the bytes uploaded.
// The resolution's O_PATH lookups of the path open nothing for reading.
TEST_F(ConnectMqtt, ARunOpensThePackageOnce) {
  const std::filesystem::path trace = sandbox_.file("/trace");
  auto vars = sandbox_.env();
  // LeakSanitizer cannot run under ptrace and would fail the traced run at exit.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Appended to the options already set, so those stay in force; with the variable unset the value
  // is just ":detect_leaks=0".
  vars["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  // strace is found on the PATH through env. -f follows child processes too, and %file limits the
  // trace to system calls that take a file name, so reads through an open descriptor do not
  // appear.
  std::vector<std::string> args = {"strace", "-f",          "-o",           trace.string(),
                                   "-e",     "trace=%file", KIV_SANDBOX_BIN};
  for (const std::string& arg : connectArgs({"--mqtt"})) args.push_back(arg);
  auto run = runProgram("/usr/bin/env", args, vars, "yes\n");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(contains(run.out, "Successfully connected")) << run.out;

  std::istringstream lines(readFile(trace));
  std::vector<std::string> byName;
  for (std::string line; std::getline(lines, line);) {
    // O_PATH lookups are dropped, leaving each other use of the package's name; a separate stat by
    // path would be counted here as well and fail the test.
    if (contains(line, "plugin.zip") && !contains(line, "O_PATH")) byName.push_back(line);
  }
  ASSERT_EQ(byName.size(), 1u) << ::testing::PrintToString(byName);
  EXPECT_TRUE(contains(byName[0], "openat(") && contains(byName[0], "O_RDONLY")) << byName[0];
  // The size on disk must equal what the simulator received, which shows that the one descriptor
  // delivered the package to its end.
  const auto size = std::filesystem::file_size(sandbox_.file("/opt/tarsel/kiv/plugin.zip"));
  EXPECT_EQ(
      sim_.withRegistration([](sim::RegistrationState& state) { return state.plugins.at(0).receivedSize; }),
      size);
}

}  // namespace
}  // namespace kiv::testing
