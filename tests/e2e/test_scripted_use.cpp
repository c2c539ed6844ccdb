/*
 * Starts the kiv binary as a child process in a sandbox directory, with a simulated Drovik
 * answering its connections, and judges the run by its exit status, both output streams, the log,
 * the stored files and the requests that reached the simulator. The fixture's run is the way into
 * the program: it layers a test's variables over the sandbox environment and feeds standard input
 * as text. Within one test the sandbox, the simulator and the log carry over from run to run, so
 * the order of runs matters, and faults, requests or the log are cleared where a later check would
 * otherwise see older traces. Stored state is compared with a snapshot taken just before the run,
 * after any preparation.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <regex>

#include "net/certificate.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/text_checks.hpp"

// kiv driven as a provisioning script drives it: the exit status under
// KIV_STRICT_EXIT, questions answered from the environment (pinned
// fingerprints, KIV_ASSUME_YES), secrets from the environment. Without these
// variables every byte and status stays as an operator at the console knows it.
namespace kiv::testing {
namespace {

using kiv::testing::contains;

using Env = std::map<std::string, std::string>;

// Compared with the whole of standard output, so the blanks before the line ends count. It has no
// final newline because a refused run prints nothing after the question.
constexpr std::string_view kRecreateQuestion =
    "The primary key from KIVSystem does not match the generated token. \n"
    "The possible reason is KIVSystem has been updated externally. \n"
    "Are you sure to re-create it? (yes):";
// Matched byte for byte, spelling included. The refusal and end-of-input reasons in the failure
// table quote the same text, so a change to the wording has to reach those as well.
constexpr std::string_view kReinitQuestion = "Are you sure to reinitlalize the configuration file? (yes):";

// The password report for the rules 0 to 4 (and 5 when `maxLength`), failed ones in red.
std::string policyReport(const std::string& what, const std::vector<bool>& failed) {
  // The position in this array is the rule number, and the flags in `failed` use the same order.
  // There are six texts, so `failed` may hold at most six flags; a seventh would read past the
  // array.
  const char* details[] = {"At least 8 characters in length", "Minimum 1 uppercase character",
                           "Minimum 1 lowercase character", "Minimum 1 numeric digit character",
                           "Minimum 1 special character. Only visible ASCII characters, excluding space and "
                           "non-printing control characters such as BEL, Nul,...",
                           "At most 32 characters in length"};
  std::string report = "The " + what + " does not meet criteria of the enforcing password policy:\n";
  // The number of flags decides how many rules are printed: five for the service account password,
  // six for the encryption key. For the password "short" the flags are {true, true, false, true,
  // true}: five characters, no capital, lower case present, no digit, no special character.
  for (size_t i = 0; i < failed.size(); ++i) {
    // Only the rule's text is coloured and the brackets stay outside the escape codes, so
    // stripping the codes gives exactly the line of a run without colour.
    report += failed[i] ? "  [\x1b[31m" + std::string(details[i]) + "\x1b[0m]\n" : "  [" + std::string(details[i]) + "]\n";
  }
  return report +
         "\nIf you would like to turn off the password enforcement, please append argument '--force' to the "
         "command.\n\n";
}

// Helpers shared by the tests below. They are public because the lambdas in the case tables reach
// them through a ScriptedUse reference from inside a derived test class, where a call to a
// protected member would not compile.
class ScriptedUse : public ConnectTest {
 public:
  // Later assignments win: sandbox environment, then the empty NO_COLOR, then the test's own
  // variables. With the default `input` the child finds standard input at its end, so a question
  // can be answered only from the environment.
  RunResult run(const std::vector<std::string>& args, const Env& env = {}, const std::string& input = "") const {
    Env all = sandbox_.env();
    // Set before the test's variables are copied in, so a test can still turn colour off by
    // passing NO_COLOR=1.
    all["NO_COLOR"] = "";  // colour on, whatever the test's own environment says
    for (const auto& [key, value] : env) all[key] = value;
    return runProgram(KIV_SANDBOX_BIN, args, all, input);
  }
  std::string log() const { return readFile(sandbox_.logFile()); }
  // Taken from the certificate the simulator really serves, so expected texts and pins follow it
  // without a constant. The result is in the form with colons between the byte pairs.
  std::string drovikFingerprint() const { return net::certificateFingerprint(sim_.certificate().get()); }
  // A first connect over MQTT that stores the Drovik fingerprint.
  void connected() {
    // An ASSERT in a helper leaves only the helper. The calling test goes on after a failed first
    // connect, and its own checks then fail as a consequence.
    auto first = connect({"--mqtt"}, "yes\n");
    ASSERT_TRUE(contains(first.out, "Successfully connected")) << first.out << first.err;
  }
  // The port picks the scenario. "1" gives a refused connection, so no certificate can be fetched;
  // the simulator's own port gives a TLS endpoint that does offer one, which leads to the
  // fingerprint question.
  void useAmqpOverTls(const std::string& port) {
    sim_.withRegistration([&](sim::RegistrationState& state) {
      state.amqp.host = "127.0.0.1";
      state.amqp.port = port;
      state.amqp.useSsl = "true";
    });
  }
};

// Every way an action reports a failure, run as the console knows it and with
// KIV_STRICT_EXIT=1: the same bytes on standard output, status 0 and then the
// status of the failure's kind, and standard error gains one line naming the
// cause: the failure's own reason, or the line of its text that says what
// failed. Nothing is stored.
TEST_F(ScriptedUse, FailuresEndWithZeroOrWithTheirKindsStatusUnderStrictExit) {
  using Args = std::function<std::vector<std::string>(ScriptedUse&)>;
  // One failing command and what it must show. `args` is a function of the fixture because a
  // connect command line comes from the fixture's connectArgs; it is called anew for each of the
  // three runs of a case.
  struct Case {
    const char* name;
    Args args;
    std::string input;
    std::function<void(ScriptedUse&)> prepare;
    std::string exactOut;  // "" : see `outPart`
    std::string outPart;
    std::string logged;  // a log message the failure leaves, "" for none
    // In this table 64 goes with bad or missing arguments, 65 with a question refused or left
    // unanswered, 75 with a server that cannot be reached or answers with an error, 77 with a
    // refused login, and 1 with the remaining failures.
    int strictStatus;    // under KIV_STRICT_EXIT=1
    // Appended to the console run's standard error, which is checked to be empty first, so this is
    // the complete expected text including its newline.
    std::string reason;  // the line standard error gains under KIV_STRICT_EXIT=1
  };
  // The returned function outlives this call, so `extra` is captured by copy; a reference would
  // dangle by the time the loop calls it.
  auto connectWith = [](std::vector<std::string> extra) -> Args {
    return [extra](ScriptedUse& t) { return t.connectArgs(extra); };
  };
  // For commands whose arguments do not depend on the fixture; the parameter is there only to fit
  // the Args signature.
  auto plain = [](std::vector<std::string> args) -> Args { return [args](ScriptedUse&) { return args; }; };
  // Built at run time because the message holds the real path below the sandbox root, which is not
  // a constant.
  const std::string kPluginUnreadable = "kiv: open plugin package " +
                                        sandbox_.file("/opt/tarsel/kiv/plugin.zip").string() +
                                        ": Unrecognized archive format\n";
  // The order matters, since the cases share one sandbox. The package case leaves a broken
  // plugin.zip behind, so a connect case that should get as far as the plugin has to stand before
  // it. The registration set by useAmqpOverTls also stays, so a later AMQP case must set its own.
  const Case cases[] = {
      {"connect: empty url", connectWith({"--mqtt", "--url="}), "yes\n", nullptr,
       "Drovik Setting for Lumtra.URL is empty!\n", "", "Step 1: validate Drovik setting", 64,
       "kiv: the Drovik URL is missing: give it with --url\n"},
      {"connect: upper-case service user", connectWith({"--mqtt", "--sa-user=Kiv", "--force"}), "yes\n",
       nullptr, "The value of sa-user must be lower-case letters!\n", "",
       "Step 2: validating Drovik sa-user failed!", 64, "kiv: The value of sa-user must be lower-case letters!\n"},
      {"connect: weak service password", connectWith({"--mqtt", "--sa-pass=short"}), "yes\n", nullptr,
       policyReport("service account password", {true, true, false, true, true}), "", "", 64,
       "kiv: The service account password does not meet criteria of the enforcing password policy\n"},
      {"connect: certificate cannot be fetched", connectWith({"--mqtt", "--url=https://127.0.0.1:1"}),
       "yes\n", nullptr, "", "127.0.0.1", "Step 3: validate the certificate from Drovik", 75,
       "kiv: dial tcp 127.0.0.1:1: connect: Connection refused\n"},
      {"connect: certificate refused", connectWith({"--mqtt"}), "y\n", nullptr, "",
       "agree(yes):", "Get new ceritificate", 65, "kiv: the question \"agree(yes):\" was refused\n"},
      {"connect: certificate question without input", connectWith({"--mqtt"}), "", nullptr, "", "agree(yes):",
       "Get new ceritificate", 65, "kiv: no answer to the question \"agree(yes):\": standard input ended\n"},
      {"connect: login refused", connectWith({"--mqtt", "--admin-pass=Wr0ng!Pass"}), "yes\n", nullptr, "",
       "Can't login Drovik with the following:\n", "Step 4: login to Drovik", 77,
       "kiv: Can't login Drovik with the following: Unauthorized\n"},
      {"connect: MQTT registration fails", connectWith({"--mqtt"}), "yes\n",
       [](ScriptedUse& t) {
         // Only the registration call fails, so the steps before it, login included, run normally.
         // The JSON body comes back word for word as the detail in the expected reason.
         t.sim_.addFault({.method = "POST", .pathPattern = "/cloudapi/extensions/api", .status = 500,
                          .body = R"({"message":"no"})"});
       },
       "", "", "Step 5: register extension over MQTT", 75,
       "kiv: create KIV extension error: create extension urn:ostrel:extension-api:Tarsel:Lumtra:1.0.0, server "
       "responded non-ok status 500 Internal Server Error, detail: {\"message\":\"no\"}\n"},
      {"connect: AMQP run without a login", connectWith({}), "yes\n", nullptr,
       "The value of amqp-user is empty: an AMQP run needs it (or give --mqtt)\n", "",
       "Step 1: validate Drovik setting", 64,
       "kiv: The value of amqp-user is empty: an AMQP run needs it (or give --mqtt)\n"},
      {"connect: AMQP settings cannot be read", connectWith({"--amqp-user=u", "--amqp-pass=Amqp!Pass1"}),
       "yes\n",
       [](ScriptedUse& t) {
         // Fails the read of the broker settings after a successful login. Unlike the registration
         // fault above, the body is not quoted: the reason is the line already shown on standard
         // output.
         t.sim_.addFault({.method = "GET", .pathPattern = "/api/admin/extension/settings/amqp", .status = 500,
                          .body = R"({"message":"no"})"});
       },
       "", "Can't get AMQP configuration from Drovik. Please ensure it has been configured.\n",
       "Step 5.1: get AMQP information from Drovik", 75,
       "kiv: Can't get AMQP configuration from Drovik. Please ensure it has been configured.\n"},
      {"connect: broker certificate cannot be fetched",
       connectWith({"--amqp-user=u", "--amqp-pass=Amqp!Pass1"}), "yes\n",
       [](ScriptedUse& t) { t.useAmqpOverTls("1"); }, "", "", "Step 5.2: get certificate from AMQP", 75,
       "kiv: dial tcp 127.0.0.1:1: connect: Connection refused\n"},
      {"connect: broker fingerprint refused", connectWith({"--amqp-user=u", "--amqp-pass=Amqp!Pass1"}),
       "yes\nno\n", [](ScriptedUse& t) { t.useAmqpOverTls(std::to_string(t.sim_.port())); }, "",
       "Do you accept the finger prints for AMQP from 127.0.0.1\n", "", 65,
       "kiv: the question \"agree(yes)?\" was refused\n"},
      {"connect: plugin package unreadable", connectWith({"--mqtt"}), "yes\n",
       [](ScriptedUse& t) { writeFile(t.sandbox_.file("/opt/tarsel/kiv/plugin.zip"), "not a zip"); }, "",
       "open plugin package", "Step 6: create service account and install ui-plugin", 1, kPluginUnreadable},
      {"args set without key", plain({"args", "set", "--v", "x"}), "", nullptr, "invalid argument\n", "", "",
       64, "kiv: invalid argument\n"},
      {"args set of a reserved key", plain({"args", "set", "--k", "kiv.system.masterkey", "--v", "x"}), "",
       nullptr, "Forbid setting this argument : kiv.system.masterkey\n\n", "", "", 64,
       "kiv: Forbid setting this argument : kiv.system.masterkey\n"},
      {"k8s-cluster set-address without flags", plain({"k8s-cluster", "set-address"}), "", nullptr,
       "invalid argument\n", "", "", 64, "kiv: invalid argument\n"},
      {"export with a weak key", plain({"export", "--key", "weakkey123zz"}), "", nullptr,
       policyReport("encryption key", {false, true, false, false, true, false}), "", "", 64,
       "kiv: The encryption key does not meet criteria of the enforcing password policy\n"},
      {"init refused", plain({"init"}), "no\n", nullptr, std::string(kReinitQuestion), "", "", 65,
       "kiv: the question \"Are you sure to reinitlalize the configuration file? (yes):\" was refused\n"},
      {"init without input", plain({"init"}), "", nullptr, std::string(kReinitQuestion), "", "", 65,
       "kiv: no answer to the question \"Are you sure to reinitlalize the configuration file? (yes):\": "
       "standard input ended\n"},
      {"upgrade of an appliance never connected", plain({"upgrade"}), "", nullptr,
       "Invalid url. It should start with 'https://'\n", "", "Failed to fetch certificate from Drovik", 1,
       "kiv: Invalid url. It should start with 'https://'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault from an earlier case would otherwise also hit the cases after it. This resets faults
    // only, not files or registration settings a prepare function changed.
    sim_.clearFaults();
    if (c.prepare) c.prepare(*this);
    // Taken after prepare, so what the preparation itself writes does not count as a change made
    // by the run.
    const std::string runtimeBefore = runtimeFile();
    const std::string systemBefore = readFile(sandbox_.systemFile());
    // Emptied so that the message looked for below must come from this case and not from an
    // earlier one that passed through the same step.
    writeFile(sandbox_.logFile(), "");

    auto console = run(c.args(*this), {}, c.input);
    EXPECT_EQ(console.status, 0);
    EXPECT_EQ(console.err, "");
    // When `exactOut` is empty, the output is checked only through `outPart` and the absence of
    // "Success".
    if (!c.exactOut.empty()) EXPECT_EQ(console.out, c.exactOut);
    EXPECT_TRUE(contains(console.out, c.outPart)) << console.out;
    EXPECT_FALSE(contains(console.out, "Success")) << console.out;
    if (!c.logged.empty()) EXPECT_TRUE(contains(log(), "\"msg\":\"" + c.logged + "\"")) << log();

    // Same arguments and same input as the console run, so any difference comes from the variable
    // alone: the status and the added reason line may differ, standard output may not.
    auto strict = run(c.args(*this), {{"KIV_STRICT_EXIT", "1"}}, c.input);
    EXPECT_EQ(strict.status, c.strictStatus);
    EXPECT_EQ(strict.out, console.out);
    EXPECT_EQ(strict.err, console.err + c.reason);

    // Only the status is compared here, because an unknown value also puts a warning on standard
    // error.
    EXPECT_EQ(run(c.args(*this), {{"KIV_STRICT_EXIT", "yes"}}, c.input).status, 0) << "only 1 switches it on";
    // Checked after all three runs, so neither the console run nor the strict ones may have stored
    // anything. It also gives the next case the same starting point.
    EXPECT_EQ(runtimeFile(), runtimeBefore);
    EXPECT_EQ(readFile(sandbox_.systemFile()), systemBefore);
  }
  // The export with the weak key must stop before it writes an archive, in all three of its runs.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.file("/opt/tarsel/kiv/kiv-config.tar")));
}

TEST_F(ScriptedUse, StrictExitLeavesSuccessAtZero) {
  const Env strict{{"KIV_STRICT_EXIT", "1"}};
  // The first connect comes before the other commands, so they run on a connected appliance.
  auto connectedRun = run(connectArgs({"--mqtt"}), strict, "yes\n");
  EXPECT_EQ(connectedRun.status, 0) << connectedRun.out;
  EXPECT_TRUE(contains(connectedRun.out, "Successfully connected"));
  // The first element names its type because the others are bare braces, from which the element
  // type of the list could not be deduced.
  for (std::vector<std::string> args : {std::vector<std::string>{"args", "list"}, {"show"},
                                        {"args", "set", "--k", "jvm.heap", "--v", "1g"},
                                        {"export", "--key", "Str0ng!Key"}}) {
    EXPECT_EQ(run(args, strict).status, 0) << args[0];
  }
}

// The re-create question of the pre-run hook ends the process at once: a
// refusal exits with status 0, with 1 under strict exit; KIV_ASSUME_YES agrees to it.
TEST_F(ScriptedUse, RecreateQuestionUnderStrictExitAndAssumeYes) {
  // Replaces only the token's value, since the pattern stops at the line end. The key in the
  // system file then no longer matches its token, which is what brings up the re-create question.
  std::string damaged = std::regex_replace(readFile(sandbox_.systemFile()),
                                           std::regex("kiv\\.system\\.token=[^\n]*"), "kiv.system.token=B64:AAAA");
  writeFile(sandbox_.systemFile(), damaged);
  writeFile(sandbox_.runtimeFile(), "kiv.drovik-endpoint.url=https://kept\n");

  // Two ways not to agree, "no" and an ended input, each with and without strict exit. The four
  // rows can share the damaged file because a refusal must leave it as it is, which the end of the
  // loop checks.
  for (const auto& [env, input, status] :
       std::vector<std::tuple<Env, std::string, int>>{{{}, "no\n", 0},
                                                      {{}, "", 0},
                                                      {{{"KIV_STRICT_EXIT", "1"}}, "no\n", 65},
                                                      {{{"KIV_STRICT_EXIT", "1"}}, "", 65}}) {
    auto refused = run({"args", "list"}, env, input);
    EXPECT_EQ(refused.status, status);
    EXPECT_EQ(refused.out, kRecreateQuestion);
    if (status == 0) {
      EXPECT_EQ(refused.err, "");
    } else {
      // The reason quotes only the last line of the question, although standard output holds all
      // three. Empty input is reported as no answer, "no" as a refusal.
      EXPECT_EQ(refused.err,
                input.empty() ? "kiv: no answer to the question \"Are you sure to re-create it? (yes):\": "
                                "standard input ended\n"
                              : "kiv: the question \"Are you sure to re-create it? (yes):\" was refused\n");
    }
    EXPECT_EQ(readFile(sandbox_.systemFile()), damaged);
  }

  // No input is passed, so the agreement can come only from KIV_ASSUME_YES.
  auto agreed = run({"args", "list"}, {{"KIV_ASSUME_YES", "1"}, {"KIV_STRICT_EXIT", "1"}});
  EXPECT_EQ(agreed.status, 0);
  // A prefix check, because after the agreement the command goes on and prints its own output
  // behind the question.
  EXPECT_TRUE(agreed.out.starts_with(kRecreateQuestion)) << agreed.out;
  EXPECT_NE(readFile(sandbox_.systemFile()), damaged);
  // An answer given by a variable leaves a log entry with the variable's name, so the log tells it
  // apart from one typed in.
  EXPECT_TRUE(contains(log(), "\"variable\":\"KIV_ASSUME_YES\""));
}

// KIV_ASSUME_YES covers kiv's own confirmations but not trust in a server. With standard input at
// its end the certificate question therefore stays unanswered, and the connect ends with 65, as it
// would without the variable.
TEST_F(ScriptedUse, AssumeYesAnswersInitButNeverACertificate) {
  const std::string system = readFile(sandbox_.systemFile());
  auto init = run({"init"}, {{"KIV_ASSUME_YES", "1"}, {"KIV_STRICT_EXIT", "1"}});
  EXPECT_EQ(init.status, 0);
  EXPECT_EQ(init.out, std::string(kReinitQuestion) + "\n") << "an answer from the environment ends the line";
  EXPECT_NE(readFile(sandbox_.systemFile()), system);

  // Taken after the init run, so a change made by the reinitialisation is not blamed on the
  // connect that follows.
  const std::string runtime = runtimeFile();
  auto certificate = run(connectArgs({"--mqtt"}), {{"KIV_ASSUME_YES", "1"}, {"KIV_STRICT_EXIT", "1"}});
  EXPECT_EQ(certificate.status, 65);
  // No newline follows the question, since nothing answered it. In the init run above the variable
  // did answer, and there the line is ended.
  EXPECT_TRUE(certificate.out.ends_with("agree(yes):")) << certificate.out;
  EXPECT_EQ(runtimeFile(), runtime);
  // The run must stop at the certificate, before the administrator's credentials are sent.
  EXPECT_TRUE(sim_.requestsTo("/cloudapi/1.0.0/sessions/provider").empty());
}

// A pinned Drovik fingerprint answers the certificate question, whatever
// standard input holds; a wrong one never lets the run log in.
TEST_F(ScriptedUse, PinnedDrovikFingerprintDecidesTheCertificateQuestion) {
  std::string fingerprint = drovikFingerprint();
  std::string otherForm = fingerprint;
  // Builds the second spelling a pin may have, without colons and in capitals: "ab:0f" becomes
  // "AB0F".
  otherForm.erase(std::remove(otherForm.begin(), otherForm.end(), ':'), otherForm.end());
  // The parameter is unsigned char because toupper has undefined behaviour for negative values,
  // which a plain char may hold.
  std::transform(otherForm.begin(), otherForm.end(), otherForm.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string wrong = fingerprint;
  // Changes the first digit to one that surely differs: '0' becomes '1', anything else becomes
  // '0'. The result is still a well-formed fingerprint, so it is refused as a mismatch and not as
  // a malformed value.
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  const std::string runtime = runtimeFile();
  // The "yes" on standard input must not outvote the pin. Without KIV_STRICT_EXIT the status stays
  // 0, but the reason for the refusal still goes to standard error.
  auto refused = run(connectArgs({"--mqtt"}), {{"KIV_DROVIK_FINGERPRINT", wrong}}, "yes\n");
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.out.starts_with("Do you accept this Certificate?\n")) << refused.out;
  // Without strict exit the output stops right after the question. The strict run at the end of
  // this test expects a newline there, because the pin's answer then ends the line.
  EXPECT_TRUE(refused.out.ends_with("agree(yes):")) << refused.out;
  EXPECT_EQ(refused.err, "The certificate was refused: KIV_DROVIK_FINGERPRINT pins the fingerprint " + wrong +
                             ", the server offered " + fingerprint + "\n");
  EXPECT_TRUE(contains(refused.out, fingerprint)) << "the table is shown";
  EXPECT_EQ(runtimeFile(), runtime);
  // The certificate was fetched, as its fingerprint is in the output, but a TLS handshake alone is
  // not a request. An empty list means that no HTTP call followed.
  EXPECT_TRUE(sim_.requests().empty());
  EXPECT_TRUE(contains(log(), R"("variable":"KIV_DROVIK_FINGERPRINT","answer":"no")")) << log();

  // No input at all, so the pin alone has to answer the question.
  auto accepted = run(connectArgs({"--mqtt"}), {{"KIV_DROVIK_FINGERPRINT", otherForm}, {"KIV_STRICT_EXIT", "1"}});
  EXPECT_EQ(accepted.status, 0) << accepted.out;
  EXPECT_TRUE(accepted.out.starts_with("Do you accept this Certificate?\n")) << accepted.out;
  EXPECT_TRUE(contains(accepted.out, "agree(yes):")) << accepted.out;
  EXPECT_TRUE(contains(accepted.out, "Successfully connected")) << accepted.out;
  // The stored value has the colon form although the pin was given without colons and in capitals:
  // what is kept does not depend on how the pin was typed.
  EXPECT_TRUE(contains(runtimeFile(), "kiv.drovik-endpoint.fingerprints_sha_256=" + fingerprint + "\n"));

  // Once the fingerprint is stored no question comes, unless the pin disagrees.
  auto again = run(connectArgs({"--mqtt"}), {{"KIV_DROVIK_FINGERPRINT", fingerprint}});
  EXPECT_FALSE(contains(again.out, "Do you accept this Certificate?"));
  EXPECT_TRUE(contains(again.out, "Successfully connected"));
  // The two successful connects left requests behind; without clearing them the final check for an
  // empty list would fail.
  sim_.clearRequests();
  // A stored fingerprint that matches the server does not help against a pin that disagrees: the
  // question comes back and is answered with no.
  auto wrongAfterStored = run(connectArgs({"--mqtt"}), {{"KIV_DROVIK_FINGERPRINT", wrong}, {"KIV_STRICT_EXIT", "1"}});
  EXPECT_EQ(wrongAfterStored.status, 65);
  EXPECT_TRUE(wrongAfterStored.out.ends_with("agree(yes):\n")) << wrongAfterStored.out;
  EXPECT_EQ(wrongAfterStored.err,
            "The certificate was refused: KIV_DROVIK_FINGERPRINT pins the fingerprint " + wrong +
                ", the server offered " + fingerprint + "\n");
  EXPECT_TRUE(sim_.requests().empty());
}

// A wrong broker pin refuses the broker: no registration is replaced, no
// queue declared, nothing stored.
TEST_F(ScriptedUse, WrongAmqpFingerprintRefusesTheBroker) {
  // The simulator itself plays the broker, so the handshake succeeds and offers a real certificate
  // for the pin to reject.
  useAmqpOverTls(std::to_string(sim_.port()));
  // 95 characters is the length of a SHA-256 fingerprint with colons: 32 pairs of hex digits and
  // 31 separators.
  std::string wrong(95, '0');
  // Puts colons at 2, 5, 8 and so on up to 92, which is 31 of them and leaves 64 digits. The form
  // is valid, so the refusal comes from the comparison and not from the format check.
  for (size_t i = 2; i < wrong.size(); i += 3) wrong[i] = ':';
  const std::string runtime = runtimeFile();
  // The correct Drovik pin settles the first question, so the run gets as far as the broker. The
  // two "yes" lines are there to show that typed agreement does not override the broker pin.
  auto refused = run(connectArgs({"--amqp-user=u", "--amqp-pass=Amqp!Pass1"}),
                     {{"KIV_DROVIK_FINGERPRINT", drovikFingerprint()}, {"KIV_AMQP_FINGERPRINT", wrong},
                      {"KIV_STRICT_EXIT", "1"}},
                     "yes\nyes\n");
  EXPECT_EQ(refused.status, 65);
  EXPECT_TRUE(refused.out.ends_with("\nagree(yes)?\n")) << refused.out;
  // Checked only up to the offered fingerprint, which is left open here.
  EXPECT_TRUE(
      refused.err.starts_with("The certificate was refused: KIV_AMQP_FINGERPRINT pins the fingerprint " +
                              wrong + ", the server offered "))
      << refused.err;
  EXPECT_TRUE(sim_.requestsTo("/api/admin/extension/service").empty());
  EXPECT_EQ(runtimeFile(), runtime);
  EXPECT_TRUE(contains(log(), R"("variable":"KIV_AMQP_FINGERPRINT","answer":"no")")) << log();
}

// A pin that is no SHA-256 fingerprint is a mistake in the command line, told
// before any connection: the usage status, and the server never hears of the
// run. In the scripted modes the value is named on standard error, escaped,
// so a control sequence from the environment never reaches the terminal raw.
TEST_F(ScriptedUse, MalformedPinIsAUsageErrorBeforeAnyConnection) {
  const std::string good = drovikFingerprint();
  std::string misplacedColon = good;
  // Index 2 is the first colon. Swapping it with the digit after it turns "ab:cd" into "abc:d":
  // the length and the digits are right, only a separator is out of place.
  std::swap(misplacedColon[2], misplacedColon[3]);
  std::string bare = good;
  std::erase(bare, ':');
  struct Case {
    const char* variable;
    std::string pin;
  };
  // A value far too short, 63 digits, 65 digits, a character that is not hexadecimal, a misplaced
  // colon, 31 pairs instead of 32, and terminal control sequences.
  const Case cases[] = {
      {"KIV_DROVIK_FINGERPRINT", "abcd"},
      {"KIV_DROVIK_FINGERPRINT", bare.substr(1)},
      {"KIV_DROVIK_FINGERPRINT", bare + "0"},
      {"KIV_DROVIK_FINGERPRINT", "g" + bare.substr(1)},
      {"KIV_DROVIK_FINGERPRINT", misplacedColon},
      {"KIV_AMQP_FINGERPRINT", good.substr(3)},
      {"KIV_DROVIK_FINGERPRINT", "\x1b]2;pwned\a\x1b[2J"},
  };
  for (const auto& [variable, pin] : cases) {
    SCOPED_TRACE(std::string(variable) + "=" + pin);
    Env env = {{"KIV_STRICT_EXIT", "1"}, {variable, pin}};
    // For the row with the broker pin a correct Drovik pin is added, so the error can come only
    // from the broker's variable. That variable is checked although the run uses --mqtt and has no
    // broker to compare.
    if (std::string_view(variable) != "KIV_DROVIK_FINGERPRINT") env["KIV_DROVIK_FINGERPRINT"] = good;
    auto refused = run(connectArgs({"--mqtt"}), env, "yes\n");
    EXPECT_EQ(refused.status, 64) << refused.out << refused.err;
    EXPECT_TRUE(refused.out.starts_with(std::string(variable) + " is not a SHA-256 fingerprint")) << refused.out;
    // Under JSON output standard output stays empty and the error goes to standard error, where
    // the value must appear without a raw escape byte.
    auto json = run(connectArgs({"--mqtt"}), {{"KIV_OUTPUT", "json"}, {variable, pin}});
    EXPECT_EQ(json.out, "");
    EXPECT_EQ(json.err.find('\x1b'), std::string::npos) << json.err;
  }
  // Checked once after the loop and so covers all its runs. Zero handshakes says more than zero
  // requests: not even the certificate was fetched.
  EXPECT_EQ(sim_.handshakes(), 0);
  EXPECT_TRUE(sim_.requests().empty());
  auto escaped = run(connectArgs({"--mqtt"}), {{"KIV_OUTPUT", "json"}, {"KIV_DROVIK_FINGERPRINT", "\x1b]2;x\a"}});
  // The expected text is a raw string, so its backslashes are literal characters: the program has
  // to print the control bytes as visible \x1b and \a.
  EXPECT_TRUE(contains(escaped.err, R"("\x1b]2;x\a")")) << escaped.err;

  // upgrade of a connected appliance as well.
  connected();
  // The successful connect has already made handshakes, so from here on the counter is compared
  // with this snapshot and not with zero.
  const long handshakes = sim_.handshakes();
  sim_.clearRequests();
  auto upgrade = run({"upgrade"}, {{"KIV_STRICT_EXIT", "1"}, {"KIV_DROVIK_FINGERPRINT", "abcd"}});
  EXPECT_EQ(upgrade.status, 64) << upgrade.out << upgrade.err;
  EXPECT_TRUE(upgrade.out.starts_with("KIV_DROVIK_FINGERPRINT is not a SHA-256 fingerprint")) << upgrade.out;
  EXPECT_EQ(sim_.handshakes(), handshakes);
  EXPECT_TRUE(sim_.requests().empty());
}

// Passwords from the environment with standard input at its end: the run
// succeeds, and no secret shows in any output, the log, the tool's arguments
// or the environment of the service restart it starts.
TEST_F(ScriptedUse, SecretsFromTheEnvironmentReachNoOutputLogOrChild) {
  // Stands in for the real systemctl: it appends its arguments and its whole environment to
  // systemctl.seen in its own directory and reports success, which makes visible what the
  // restarted child would inherit.
  writeFile(sandbox_.file("/bin/systemctl"),
            "#!/bin/sh\n{ echo \"args: $*\"; env; } >> \"$(dirname \"$0\")/systemctl.seen\"\nexit 0\n");
  // A complete stored AMQP record lets the post-run hook restart the service.
  writeFile(sandbox_.runtimeFile(),
            runtimeFile() + "kiv.drovik-amqp.host=h\nkiv.drovik-amqp.port=5672\nkiv.drovik-amqp.vhost=v\n"
                            "kiv.drovik-amqp.exchange=e\nkiv.drovik-amqp.routingkey=r\nkiv.drovik-amqp.queue=q\n"
                            "kiv.drovik-amqp.xuser=u\nkiv.drovik-amqp.xpass=p\n");
  std::vector<std::string> args = connectArgs({"--mqtt"});
  // Without the two password flags, the login and the service account can get their passwords only
  // from the environment.
  std::erase_if(args, [](const std::string& arg) { return arg.starts_with("--admin-pass") || arg.starts_with("--sa-pass"); });
  const Env env{{"KIV_ADMIN_PASS", sim::DrovikSim::kAdminPassword},
                {"KIV_SA_PASS", kServicePass},
                {"KIV_DROVIK_FINGERPRINT", drovikFingerprint()},
                {"KIV_STRICT_EXIT", "1"}};

  auto result = run(args, env);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "Successfully connected")) << result.out;
  expectSecretsHidden(result, {sim::DrovikSim::kAdminPassword, kServicePass});
  // Confirms that the filter above caught the passwords in whatever form connectArgs passes them;
  // otherwise the run would not prove that they came from the environment.
  for (const auto& arg : args) {
    EXPECT_FALSE(contains(arg, sim::DrovikSim::kAdminPassword) || contains(arg, kServicePass)) << arg;
  }
  std::string child = readFile(sandbox_.file("/bin/systemctl.seen"));
  // An ASSERT, because if the restart never happened the text would lack the secrets for the wrong
  // reason and the checks below would prove nothing.
  ASSERT_TRUE(contains(child, "args: restart kiv.service")) << child;
  EXPECT_FALSE(contains(child, sim::DrovikSim::kAdminPassword));
  EXPECT_FALSE(contains(child, kServicePass));
  // The variable's name must be gone too: the child gets an environment without the variable, not
  // one with an emptied value.
  EXPECT_FALSE(contains(child, "KIV_ADMIN_PASS"));

  // The stored service password is the one from the environment; a flag wins over it.
  EXPECT_TRUE(contains(run({"show", "-s"}).out, kServicePass));
  const std::string flagPass = "Fl4g!Passw0rd";
  // KIV_SA_PASS is still set in `env`, so both sources are present and the stored password shows
  // which one wins.
  args.push_back("--sa-pass=" + flagPass);
  ASSERT_EQ(run(args, env).status, 0);
  auto shown = run({"show", "-s"}).out;
  EXPECT_TRUE(contains(shown, flagPass)) << shown;
  EXPECT_FALSE(contains(shown, kServicePass));
}

TEST_F(ScriptedUse, NoColorReportsThePolicyWithoutColour) {
  const std::string coloured = policyReport("service account password", {true, true, false, true, true});
  std::string plain = std::regex_replace(coloured, std::regex("\x1b\\[(31|0)m"), "");
  // Guards the test itself: if the pattern removed nothing, `plain` would still hold the colour
  // codes and the comparison below would no longer test their absence.
  ASSERT_NE(plain, coloured);
  auto result = run(connectArgs({"--mqtt", "--sa-pass=short"}), {{"NO_COLOR", "1"}});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, plain);
  // A script's JSON run reads the report on standard error, here no terminal.
  auto json = run(connectArgs({"--mqtt", "--sa-pass=short"}), {{"KIV_OUTPUT", "json"}});
  EXPECT_EQ(json.out, "");
  // The JSON run adds the reason line without KIV_STRICT_EXIT being set, so either variable is
  // enough to bring it out.
  EXPECT_EQ(json.err, plain + "kiv: The service account password does not meet criteria of the enforcing "
                              "password policy\n");
}

TEST_F(ScriptedUse, ArchiveKeyFromTheEnvironment) {
  const std::string key = "Arch1ve!Key";
  const std::string archive = "/opt/tarsel/kiv/config.tar";
  auto exported = run({"export", "--file-name", archive}, {{"KIV_ARCHIVE_KEY", key}, {"KIV_STRICT_EXIT", "1"}});
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
  EXPECT_TRUE(std::filesystem::exists(sandbox_.file(archive)));

  auto wrong = run({"import", "--file-name", archive}, {{"KIV_ARCHIVE_KEY", "Wr0ng!Key"}});
  // A failed import ends with 1 even though KIV_STRICT_EXIT is not set, unlike the connect
  // failures above that keep 0 at the console.
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(contains(wrong.out, "failed to decrypt secrets, possible incorrect encryption key")) << wrong.out;
  // A key given as a flag wins over the variable.
  EXPECT_EQ(run({"import", "--file-name", archive, "--key", key}, {{"KIV_ARCHIVE_KEY", "Wr0ng!Key"}}).status, 0);
  auto imported = run({"import", "--file-name", archive}, {{"KIV_ARCHIVE_KEY", key}});
  EXPECT_EQ(imported.status, 0) << imported.out;
  for (const auto& text : {exported.out, exported.err, imported.out, imported.err, log()}) {
    EXPECT_FALSE(contains(text, key));
  }
}

// Faults beyond the actions' own reports under KIV_STRICT_EXIT=1: each with
// its status and the line that names it; without the variable the status is
// the one every operator knows.
TEST_F(ScriptedUse, StrictExitStatusesBeyondTheActionsReports) {
  // Stores the server's fingerprint first, so the connect rows below get past the certificate
  // without any input and reach the fault they are about.
  connected();
  std::string wrong = drovikFingerprint();
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  // `plainStatus` is the status without KIV_STRICT_EXIT: 1 for an unknown command or flag, 0 for
  // the other rows. `errPart` may be just the start of a line where the rest is left open.
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::function<void(ScriptedUse&)> prepare;
    int plainStatus;
    int strictStatus;
    std::string errPart;
  };
  // Makes the login answer with the given HTTP status and message. The status picks the kind of
  // failure and the message ends the reason: 403 with "forbidden" gives 77 and "...following:
  // forbidden", while 503 with "busy" counts as temporary and gives 75.
  auto loginAnswers = [](int status, const std::string& message) {
    return [status, message](ScriptedUse& t) {
      t.sim_.addFault({.method = "POST",
                       .pathPattern = "/cloudapi/1.0.0/sessions/provider",
                       .status = status,
                       .body = R"({"message":")" + message + R"("})"});
    };
  };
  const Row rows[] = {
      {"unknown command", {"bogus"}, {}, nullptr, 1, 64, "Error: unknown command \"bogus\" for \"kiv\"\n"},
      {"unknown flag", {"show", "--bogus"}, {}, nullptr, 1, 64, "Error: unknown flag: --bogus\n"},
      {"init settings that do not fit",
       {"init", "--cipher", "AES_CBC"},
       {{"KIV_ASSUME_YES", "1"}},
       nullptr,
       0,
       64,
       "kiv: init: cipher \"AES_CBC\", block size \"128\" and padding \"NoPadding\" do not fit together: "},
      {"wrong Drovik pin",
       connectArgs({"--mqtt"}),
       {{"KIV_DROVIK_FINGERPRINT", wrong}},
       nullptr,
       0,
       65,
       "The certificate was refused: KIV_DROVIK_FINGERPRINT pins the fingerprint " + wrong +
           ", the server offered " + drovikFingerprint() + "\n"},
      {"Drovik busy at login", connectArgs({"--mqtt"}), {}, loginAnswers(503, "busy"), 0, 75,
       "kiv: Can't login Drovik with the following: busy\n"},
      {"Drovik refuses the administrator",
       connectArgs({"--mqtt"}),
       {},
       loginAnswers(403, "forbidden"),
       0,
       77,
       "kiv: Can't login Drovik with the following: forbidden\n"},
      {"Drovik down", connectArgs({"--mqtt", "--url=https://127.0.0.1:1"}), {}, nullptr, 0, 75,
       "kiv: dial tcp 127.0.0.1:1: connect: Connection refused\n"},
      // An empty label fails the lookup before any query leaves the machine.
      {"Drovik's name does not resolve", connectArgs({"--mqtt", "--url=https://a..b"}), {}, nullptr, 0, 75,
       "kiv: dial tcp: lookup a..b: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim_.clearFaults();
    if (row.prepare) row.prepare(*this);
    const std::string runtimeBefore = runtimeFile();
    EXPECT_EQ(run(row.args, row.env).status, row.plainStatus);
    // A copy, so the variable is added for the second run only and the first one sees the row's
    // environment as written.
    Env strictEnv = row.env;
    strictEnv["KIV_STRICT_EXIT"] = "1";
    auto strict = run(row.args, strictEnv);
    EXPECT_EQ(strict.status, row.strictStatus) << strict.out << strict.err;
    // The line naming the cause, once: a derived line never follows a reason already given.
    const auto first = strict.err.find(row.errPart);
    EXPECT_NE(first, std::string::npos) << strict.err;
    // Searches again from one character after the first hit, so a repeated reason is found.
    EXPECT_EQ(strict.err.find(row.errPart, first + 1), std::string::npos) << strict.err;
    // Catches a second reason with a different wording: a line starting with "kiv: " after another
    // line means that more than one was written.
    EXPECT_EQ(strict.err.find("\nkiv: "), std::string::npos) << "one reason line: " << strict.err;
    EXPECT_EQ(runtimeFile(), runtimeBefore);
  }
}

// A value a variable does not know is told once, on standard error, and the
// run goes on as without the variable.
TEST_F(ScriptedUse, AnUnknownValueIsWarnedAboutOnceAndIgnored) {
  // The run without either variable is the yardstick: an ignored value must leave the same status
  // and the same standard output.
  const auto plain = run({"args", "list"});
  // Both values are near misses: strict exit is switched on by "1", not "true", and the output
  // format is "json" in lower case.
  for (const auto& [variable, value] : std::vector<std::pair<std::string, std::string>>{
           {"KIV_STRICT_EXIT", "true"}, {"KIV_OUTPUT", "JSON"}}) {
    SCOPED_TRACE(variable);
    auto warned = run({"args", "list"}, {{variable, value}});
    EXPECT_EQ(warned.status, plain.status);
    EXPECT_EQ(warned.out, plain.out);
    EXPECT_TRUE(warned.err.starts_with("kiv: " + variable + "=\"" + value + "\" ")) << warned.err;
    // One newline in text that starts with the warning means that the warning is the only line.
    EXPECT_EQ(std::count(warned.err.begin(), warned.err.end(), '\n'), 1) << warned.err;
  }
  // "0" is a value the variable knows, so it brings no warning.
  EXPECT_EQ(run({"args", "list"}, {{"KIV_STRICT_EXIT", "0"}}).err, "");
}

// KIV_LOCK_TIMEOUT: the wait for another run's lock in seconds; 0 gives up
// at the first try. Either way the run is temporary (75) and, under the JSON
// output, standard output stays empty.
TEST_F(ScriptedUse, TheLockTimeoutIsTheScriptsToSet) {
  // The lock file has to exist before the open below, which does not create it; a normal run comes
  // first for that.
  ASSERT_EQ(run({"args", "list"}).status, 0);
  const std::string lockPath = sandbox_.file("/etc/KIVSystem.lock").string();
  // Opened for writing because fcntl grants a write lock only on a writable descriptor. O_CLOEXEC
  // keeps the descriptor out of the kiv processes started while the lock is held.
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  // Zeroed, so start and length are 0, which together with SEEK_SET locks the whole file.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The lock belongs to this test process. Child processes do not inherit it, so the kiv runs
  // below meet it as another process's lock.
  ASSERT_EQ(::fcntl(lockFd, F_SETLK, &lock), 0);
  for (const char* seconds : {"0", "1"}) {
    SCOPED_TRACE(seconds);
    auto busy = run({"args", "list"}, {{"KIV_LOCK_TIMEOUT", seconds}, {"KIV_STRICT_EXIT", "1"}, {"KIV_OUTPUT", "json"}});
    EXPECT_EQ(busy.status, 75);
    EXPECT_EQ(busy.out, "");
    // The message names the path as the appliance knows it, not the sandbox path this test opened.
    EXPECT_TRUE(contains(busy.err, "gave up waiting for /etc/KIVSystem.lock after " + std::string(seconds) + "s"))
        << busy.err;
    EXPECT_EQ(contains(busy.err, "Waiting up to"), false) << "standard error is no terminal";
  }
  ::close(lockFd);
  // Closing the descriptor released the lock, so even a run that tries only once gets it now.
  EXPECT_EQ(run({"args", "list"}, {{"KIV_LOCK_TIMEOUT", "0"}, {"KIV_STRICT_EXIT", "1"}}).status, 0);
}

// The message names the record's field; in the scripted modes one
// reason line names the flag, and the variable, that gives it. A later flag
// of the same name wins, so each row empties one setting.
TEST_F(ScriptedUse, AnEmptySettingNamesTheFlagAndTheVariableToGive) {
  // `flag` is appended to a complete connect command line and empties one setting; `field` is the
  // name in the console message, `reason` the line of the scripted modes without its prefix and
  // newline.
  struct Row {
    const char* flag;
    const char* field;
    const char* reason;
  };
  const Row rows[] = {
      {"--url=", "URL", "the Drovik URL is missing: give it with --url"},
      {"--admin-user=", "Username", "the Drovik administrator is missing: give it with --admin-user"},
      {"--admin-pass=", "Password",
       "the administrator's password is missing: give it with --admin-pass or KIV_ADMIN_PASS"},
      {"--sa-user=", "ServiceUser", "the service account is missing: give it with --sa-user"},
      {"--sa-pass=", "ServicePass",
       "the service account's password is missing: give it with --sa-pass or KIV_SA_PASS"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.flag);
    // For the row "--url=" this gives "Drovik Setting for Lumtra.URL is empty!" and a newline.
    const std::string message = "Drovik Setting for Lumtra." + std::string(row.field) + " is empty!\n";
    auto console = run(connectArgs({"--mqtt", row.flag}));
    EXPECT_EQ(console.out, message);
    EXPECT_EQ(console.err, "");
    for (const Env& scripted : {Env{{"KIV_STRICT_EXIT", "1"}}, Env{{"KIV_OUTPUT", "json"}}}) {
      auto result = run(connectArgs({"--mqtt", row.flag}), scripted);
      // The two streams are joined because the message may sit on either: strict exit leaves it on
      // standard output, JSON output moves it to standard error. Joined, both modes must give the
      // same text, with the reason last.
      EXPECT_EQ(result.out + result.err, message + "kiv: " + row.reason + "\n");
    }
  }
}

}  // namespace
}  // namespace kiv::testing
