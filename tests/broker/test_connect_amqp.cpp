/*
 * Runs the connect command over AMQP and checks what it prints, stores and leaves on the broker.
 * SetUp takes the shared local broker, ensures the user exists and calls useBroker, which puts the
 * broker's address into the simulator's registration state; a run learns host, port, vhost and TLS
 * use from there, while user, password, exchange and queue come from flags or the environment. A
 * test that wants the TLS listener calls useBroker again before its run. TearDown deletes the
 * queue, so one test's binding cannot pass for another's.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/action_outcome.hpp"
#include "net/certificate.hpp"
#include "testutil/broker.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/owner_relay.hpp"
#include "testutil/text_checks.hpp"

namespace kiv::testing {
namespace {

using kiv::testing::contains;

// connect over AMQP against the simulator and the real local broker.
class ConnectAmqp : public ConnectTest {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body but still call TearDown, which is why
  // that one checks broker_ for null.
  void SetUp() override {
    auto shared = LocalBroker::shared();
    ASSERT_TRUE(shared) << shared.error().message();
    broker_ = *shared;
    ASSERT_TRUE(broker_->ensureUser(kUser, kBrokerPass, broker_->vhost()));
    useBroker(false);
  }
  void TearDown() override {
    // The result is dropped on purpose: after a refused run the queue may never have been
    // declared, and that is no failure.
    if (broker_ != nullptr) (void)broker_->deleteQueue(broker_->vhost(), kQueue);
  }

  void useBroker(bool tls) {
    sim_.withRegistration([&](sim::RegistrationState& state) {
      // Port and TLS use must change together, since each listener speaks only one of the two;
      // both are strings in this state, the flag being "true" or "false".
      state.amqp.host = broker_->host();
      state.amqp.port = std::to_string(tls ? broker_->tlsPort() : broker_->plainPort());
      state.amqp.vhost = broker_->vhost();
      state.amqp.useSsl = tls ? "true" : "false";
    });
  }

  // `answers` becomes the program's standard input, one line for each question it asks; an empty
  // string means that no question can be answered.
  RunResult connectAmqp(const std::string& answers, const std::string& password = kBrokerPass) {
    return connect({"--amqp-user=" + std::string(kUser), "--amqp-pass=" + password,
                    "--amqp-exchange=" + broker_->exchange(), "--amqp-queue=" + std::string(kQueue)},
                   answers);
  }

  bool queueBound() const {
    auto bindings = broker_->bindings(broker_->vhost());
    if (!bindings) return false;
    // Source, destination and routing key must all match. No routing key is passed by connectAmqp,
    // so "kivkey" has to come from elsewhere in the setup. A failed lookup counts as not bound.
    return std::any_of(bindings->begin(), bindings->end(), [&](const LocalBroker::Binding& b) {
      return b.source == broker_->exchange() && b.destination == kQueue && b.routingKey == "kivkey";
    });
  }

  static constexpr const char* kUser = "kiv-connect";
  static constexpr const char* kQueue = "kiv-connect-e2e";
  // Borrowed from LocalBroker::shared() and not deleted here; null until SetUp has succeeded.
  LocalBroker* broker_ = nullptr;
};

TEST_F(ConnectAmqp, PlainBrokerWithAwkwardPasswordIsDeclaredAndStored) {
  auto result = connectAmqp("yes\n");
  ASSERT_TRUE(contains(result.out, "Successfully connected and configured with Drovik for Lumtra.\n"))
      << result.out << result.err;
  EXPECT_TRUE(queueBound());
  for (auto row : {"AMQP Host", "AMQP Port", "AMQP Username", "AMQP Exchange", "AMQP Routing Key", "AMQP Queue",
                   "AMQP vHost", "AMQP Use SSL", "Lumtra extension UUID"}) {
    EXPECT_TRUE(contains(result.out, row)) << row;
  }
  // The finger prints row belongs to the TLS case, where TlsBrokerFingerprintIsAskedEveryRun
  // expects it; a plain run must leave it out.
  for (auto hidden : {"Drovik Finger Prints", "MQTT Triplet", "AMQP Password"}) {
    EXPECT_FALSE(contains(result.out, hidden)) << hidden;
  }
  std::string runtime = runtimeFile();
  // Only the ENC: prefix is compared: it shows that the password was stored encrypted without
  // tying the test to a ciphertext.
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.amqp-xpass=ENC:")) << runtime;
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.amqp-boot=true\n"));
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.amqp-host=" + broker_->host() + "\n"));
  expectSecretsHidden(result, {kBrokerPass, kServicePass, sim::DrovikSim::kAdminPassword});
  // connect never writes the Amqp record, so the configuration is not complete: no restart.
  EXPECT_TRUE(sandbox_.systemctlCalls().empty());

  // A second run with the same certificate asks nothing and declares again.
  auto again = connectAmqp("");
  // The empty input makes this run prove both halves: had the certificate question come up again,
  // there would have been no "yes" to read.
  EXPECT_TRUE(contains(again.out, "Successfully connected")) << again.out;
  EXPECT_FALSE(contains(again.out, "Do you accept this Certificate?"));
}

// Drovik's and the broker's connections are opened by the confined worker
// and never by root. (The broker's certificate names 127.0.0.1, not the
// relay's address, so the broker is reached in plain here.)
TEST_F(ConnectAmqp, EveryPeerConnectionIsTheConfinedWorkers) {
  for (bool tls : {false}) {
    useBroker(tls);
    // The tool reaches a broker at its standard port, so the relay takes
    // that port on a loopback address of its own.
    const int port = tls ? broker_->tlsPort() : broker_->plainPort();
    OwnerRecordingRelay broker(port, tls ? 5671 : 5672, "127.0.0.77");
    OwnerRecordingRelay drovik(sim_.port());
    // Has to follow useBroker, which would put the broker's own host back and lead the connection
    // past the relay.
    sim_.withRegistration([&](sim::RegistrationState& state) { state.amqp.host = "127.0.0.77"; });
    auto args = connectArgs({"--amqp-user=" + std::string(kUser), "--amqp-pass=" + std::string(kBrokerPass),
                             "--amqp-exchange=" + broker_->exchange(), "--amqp-queue=" + std::string(kQueue)});
    // Relies on connectArgs placing the --url flag at index 1. Pointing it at the second relay
    // lets the owners of the connections to Drovik be recorded too.
    args[1] = "--url=https://127.0.0.1:" + std::to_string(drovik.port()) + "/";
    auto result = sandbox_.run(args, "yes\n");
    ASSERT_TRUE(contains(result.out, "Successfully connected and configured with Drovik for Lumtra.\n"))
        << result.out << result.err;
    // The relays noted who opened each connection while the program ran, so the owners can be
    // judged only after the run has ended.
    expectConfinedWorkers(broker.owners());
    expectConfinedWorkers(drovik.owners());
  }
}

TEST_F(ConnectAmqp, WrongPasswordShowsTableWithoutSecrets) {
  std::string before = runtimeFile();
  auto result = connectAmqp("yes\n", "Wrong!Passw0rd");
  // Without KIV_STRICT_EXIT a broker refusal still exits with 0;
  // BrokerRefusalUnderStrictExitPrintsTheSame covers the other setting.
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(contains(result.out, "Can't connect to AMQP with the following:\n")) << result.out;
  EXPECT_TRUE(contains(result.out, "Please ensure the AMQP password is given and correct.\n"));
  EXPECT_FALSE(contains(result.out, "Wrong!Passw0rd"));
  // The rows are looked for from the failure heading on, so that nothing printed earlier, such as
  // the certificate question, can satisfy or spoil these checks.
  std::string table = result.out.substr(result.out.find("Can't connect to AMQP"));
  EXPECT_TRUE(contains(table, "Username(read from Drovik)"));
  EXPECT_FALSE(contains(table, "Finger Prints"));
  EXPECT_FALSE(contains(table, "Password"));
  EXPECT_FALSE(contains(result.out, "Successfully connected"));
  // The Drovik certificate was accepted in this run, yet not even that is kept: a connect that
  // fails at the broker leaves the file as it was.
  EXPECT_EQ(runtimeFile(), before);
  EXPECT_TRUE(contains(readFile(sandbox_.logFile()), "Step 5.4: connect to AMQP and bind exchange for Lumtra."));
  EXPECT_EQ(result.err, "");

  // A script's run adds one line naming the flags the table's values came from.
  auto env = sandbox_.env();
  env["KIV_OUTPUT"] = "json";
  auto scripted = runProgram(KIV_SANDBOX_BIN,
                             connectArgs({"--amqp-user=" + std::string(kUser), "--amqp-pass=Wrong!Passw0rd",
                                          "--amqp-exchange=" + broker_->exchange(),
                                          "--amqp-queue=" + std::string(kQueue)}),
                             env, "yes\n");
  // With JSON output asked for, standard output stays empty and the failure goes to standard
  // error. The expected text below begins with a newline, which pins the message to the start of
  // its own line.
  EXPECT_EQ(scripted.out, "");
  EXPECT_TRUE(contains(scripted.err, "\nkiv: the queue could not be set up on the AMQP broker " + broker_->host() +
                                         ": the user and password come from --amqp-user and --amqp-pass or "
                                         "KIV_AMQP_PASS, the exchange, queue and routing key from "
                                         "--amqp-exchange, --amqp-queue and --amqp-routingkey, the rest from "
                                         "Drovik\n"))
      << scripted.err;
}

TEST_F(ConnectAmqp, CompleteStoredAmqpRecordLeadsToOneRestart) {
  // Supplies the whole Amqp record that connect itself does not write. The values are mere
  // fillers, since the broker's address comes from the simulator; being present is enough for the
  // configuration to count as complete, and the restart that the plain test rules out must now
  // happen exactly once.
  writeFile(sandbox_.runtimeFile(),
            runtimeFile() +
                "kiv.drovik-amqp.host=h\nkiv.drovik-amqp.port=5672\nkiv.drovik-amqp.vhost=v\n"
                "kiv.drovik-amqp.exchange=e\nkiv.drovik-amqp.routingkey=r\nkiv.drovik-amqp.queue=q\n"
                "kiv.drovik-amqp.xuser=u\nkiv.drovik-amqp.xpass=p\n");
  auto result = connectAmqp("yes\n");
  ASSERT_TRUE(contains(result.out, "Successfully connected")) << result.out;
  EXPECT_EQ(sandbox_.systemctlCalls(), (std::vector<std::string>{"restart kiv.service"}));
}

TEST_F(ConnectAmqp, TlsBrokerFingerprintIsAskedEveryRun) {
  if (!broker_->hasTls()) GTEST_SKIP() << "the running broker has no TLS listener of the fixture";
  useBroker(true);
  // The first answer accepts Drovik's certificate, the second refuses the broker's finger prints.
  // The output must then stop right at the question, and no binding may exist.
  auto refused = connectAmqp("yes\nno\n");
  EXPECT_TRUE(contains(refused.out, "Do you accept the finger prints for AMQP from " + broker_->host() + "\n"))
      << refused.out;
  EXPECT_TRUE(refused.out.ends_with("agree(yes)?")) << refused.out;
  EXPECT_FALSE(queueBound());

  // Both answers are given again, because the broker's question must return on this run as well.
  auto accepted = connectAmqp("yes\nyes\n");
  ASSERT_TRUE(contains(accepted.out, "Successfully connected")) << accepted.out << accepted.err;
  EXPECT_TRUE(contains(accepted.out, "agree(yes)?"));
  EXPECT_TRUE(contains(accepted.out, "AMQP Finger Prints"));
  EXPECT_TRUE(contains(accepted.out, "Drovik Finger Prints"));
  EXPECT_TRUE(queueBound());
  EXPECT_TRUE(contains(runtimeFile(), "kiv.drovik-endpoint.amqp-use-ssl=true\n"));
}

// A provisioning script: both certificates pinned, every secret from the
// environment, nothing on standard input. It connects; a wrong Drovik pin
// stores nothing and never logs in.
TEST_F(ConnectAmqp, PinnedAndScriptedConnectNeedsNoConsole) {
  if (!broker_->hasTls()) GTEST_SKIP() << "the running broker has no TLS listener of the fixture";
  useBroker(true);
  // Asks the running broker for its certificate with only host and port filled in, so the pin used
  // below is that of the listener the program will meet.
  auto brokerFingerprint = net::RequestAMQPCertificate([&] {
    model::Amqp amqp;
    amqp.Host = broker_->host();
    amqp.Port = std::to_string(broker_->tlsPort());
    return amqp;
  }());
  ASSERT_TRUE(brokerFingerprint) << brokerFingerprint.error().message();
  const std::string drovikFingerprint = net::certificateFingerprint(sim_.certificate().get());
  std::vector<std::string> args = connectArgs({"--amqp-user=" + std::string(kUser),
                                               "--amqp-exchange=" + broker_->exchange(),
                                               "--amqp-queue=" + std::string(kQueue)});
  // Removes the password flags, so that the run can get these secrets only from the environment
  // variables set next.
  std::erase_if(args, [](const std::string& arg) {
    return arg.starts_with("--admin-pass") || arg.starts_with("--sa-pass");
  });
  auto env = sandbox_.env();
  env["KIV_ADMIN_PASS"] = sim::DrovikSim::kAdminPassword;
  env["KIV_SA_PASS"] = kServicePass;
  env["KIV_AMQP_PASS"] = kBrokerPass;
  env["KIV_STRICT_EXIT"] = "1";

  const std::string before = runtimeFile();
  // Builds a well-formed pin that does not match: one "ff" and 31 times ":ff" make 32 pairs, the
  // length of a SHA-256 digest. The refusal thus comes from comparing, not from a malformed value.
  std::string otherServer = "ff";
  for (int pair = 1; pair < 32; ++pair) otherServer += ":ff";
  env["KIV_DROVIK_FINGERPRINT"] = otherServer;
  // The broker's pin is right from the start, so the first run can fail only on Drovik's.
  env["KIV_AMQP_FINGERPRINT"] = brokerFingerprint->FingerPrints;
  auto refused = runProgram(KIV_SANDBOX_BIN, args, env);
  // A refused trust decision has its own status under KIV_STRICT_EXIT, and
  // the question answered from the environment ends its line.
  EXPECT_EQ(refused.status, kExitTrust);
  EXPECT_TRUE(refused.out.ends_with("agree(yes):\n")) << refused.out;
  EXPECT_EQ(runtimeFile(), before);
  // The simulator saw no request at all, so the refusal came before the administrator's password
  // could be sent.
  EXPECT_TRUE(sim_.requests().empty());
  EXPECT_FALSE(queueBound());

  // Only this value changes between the two runs, which ties the success to the matching pin.
  env["KIV_DROVIK_FINGERPRINT"] = drovikFingerprint;
  auto result = runProgram(KIV_SANDBOX_BIN, args, env);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "Do you accept the finger prints for AMQP from " + broker_->host() + "\n"));
  EXPECT_TRUE(contains(result.out, "Successfully connected and configured with Drovik for Lumtra.\n"));
  EXPECT_TRUE(queueBound());
  EXPECT_TRUE(contains(runtimeFile(), "kiv.drovik-endpoint.amqp-fingerprints_sha_256=" +
                                          brokerFingerprint->FingerPrints + "\n"));
  EXPECT_TRUE(contains(runtimeFile(), "kiv.drovik-endpoint.fingerprints_sha_256=" + drovikFingerprint + "\n"));
  expectSecretsHidden(result, {kBrokerPass, kServicePass, sim::DrovikSim::kAdminPassword});
  // Checks the test's own command line: had a secret slipped into a flag, the run would not show
  // that the environment alone is enough.
  for (const auto& arg : args) {
    for (const char* secret : {kBrokerPass, kServicePass, sim::DrovikSim::kAdminPassword}) {
      EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
    }
  }
}

TEST_F(ConnectAmqp, BrokerRefusalUnderStrictExitPrintsTheSame) {
  auto console = connectAmqp("yes\n", "Wrong!Passw0rd");
  ASSERT_TRUE(contains(console.out, "Can't connect to AMQP with the following:\n")) << console.out;
  auto env = sandbox_.env();
  env["KIV_STRICT_EXIT"] = "1";
  auto strict = runProgram(KIV_SANDBOX_BIN,
                           connectArgs({"--amqp-user=" + std::string(kUser), "--amqp-pass=Wrong!Passw0rd",
                                        "--amqp-exchange=" + broker_->exchange(),
                                        "--amqp-queue=" + std::string(kQueue)}),
                           env, "yes\n");
  EXPECT_EQ(console.status, 0);
  EXPECT_EQ(strict.status, kExitAuth) << "the broker refused the credentials";
  // The outputs can be compared whole because the first refused run stores nothing, so the second
  // meets the same certificate question and prints the same table.
  EXPECT_EQ(strict.out, console.out);
}

}  // namespace
}  // namespace kiv::testing
