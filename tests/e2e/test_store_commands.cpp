/*
 * Runs the built program in sandboxes and checks what init, args and show leave behind in the
 * console text, exit status, system file, runtime file and log. FirstRun walks through both
 * answers to the recreate question, while the InitialisedSandbox tests start after a run answered
 * yes, so a master key is already stored. Several tests write the runtime file by hand between
 * runs, because the next run loads it and writes it back in the program's own form. The order of
 * runs within a test matters, since later expectations rest on the files left by earlier ones.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "testutil/sandbox.hpp"

namespace kiv::testing {
namespace {

// Compared with the whole output of a refused run, so the blanks before the line breaks and the
// missing newline after the colon are part of what is tested.
constexpr std::string_view kQuestion =
    "The primary key from KIVSystem does not match the generated token. \n"
    "The possible reason is KIVSystem has been updated externally. \n"
    "Are you sure to re-create it? (yes):";

// The dot does not match a line break, so the capture stops at the end of the key's line. An empty
// result stands for a missing line, an empty value or a value without the B64: marker.
std::string masterKeyValue(const std::string& systemText) {
  std::smatch match;
  std::regex line("kiv\\.system\\.masterkey=B64:(.*)");
  return std::regex_search(systemText, match, line) ? match[1].str() : "";
}

// A sandbox whose system file has been created by a first run answered "yes".
class InitialisedSandbox : public ::testing::Test {
 protected:
  // Exit status 0 does not prove that the question was accepted, because a refused run returns 0
  // too; the key's presence does. A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto first = sandbox.run({"args", "list"}, "yes\n");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_FALSE(masterKeyValue(readFile(sandbox.systemFile())).empty()) << first.out << first.err;
  }
  Sandbox sandbox;
};

// Each block has its own sandbox, so the second one meets the question as a first run again and
// not with the files left by the refusal.
TEST(FirstRun, AsRootTheEmptySystemFileLeadsToTheRecreateQuestion) {
  if (!runningAsRoot()) GTEST_SKIP() << "the entry point prepares the files only as root";
  {
    Sandbox sandbox;
    auto refused = sandbox.run({"show"}, "no\n");
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(refused.out, kQuestion);
    EXPECT_EQ(refused.err, "");
    EXPECT_EQ(readFile(sandbox.systemFile()), "") << "the entry point's empty file stays";
    EXPECT_EQ(readFile(sandbox.runtimeFile()), "") << "no post-run hook";
  }
  {
    Sandbox sandbox;
    auto agreed = sandbox.run({"show"}, "yes\n");
    EXPECT_EQ(agreed.status, 0);
    EXPECT_TRUE(agreed.out.starts_with(std::string(kQuestion) + " Drovik Setting for Lumtra")) << agreed.out;
    EXPECT_EQ(masterKeyValue(readFile(sandbox.systemFile())).size(), 24u);
    EXPECT_TRUE(readFile(sandbox.runtimeFile()).starts_with("############# Lumtra runtime environments"));

    const passwd* account = ::getpwnam("tarsel-kiv");
    ASSERT_NE(account, nullptr);
    for (const auto& file : {sandbox.systemFile(), sandbox.runtimeFile()}) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, account->pw_uid) << file << ": the replacement keeps the owner";
      EXPECT_EQ(st.st_gid, account->pw_gid) << file;
      EXPECT_EQ(st.st_mode & 07777, 0660u) << file;
    }
    auto next = sandbox.run({"show"});
    EXPECT_EQ(next.status, 0);
    EXPECT_FALSE(next.out.starts_with("The primary key")) << "the key fits now";
  }
}

TEST_F(InitialisedSandbox, ArgsSetListDelAndShow) {
  auto set = sandbox.run({"args", "set", "--k", "jvm.options", "--v", "-Xmx1g"});
  EXPECT_EQ(set.status, 0);
  // Each column here is as wide as its cell plus a blank on both sides: the 11 characters of
  // jvm.options give 13 dashes, the 6 of -Xmx1g give 8.
  EXPECT_EQ(set.out,
            "      Arguments      \n"
            "+-------------+--------+\n"
            "| jvm.options | -Xmx1g |\n"
            "+-------------+--------+\n");
  EXPECT_TRUE(readFile(sandbox.runtimeFile()).ends_with("\n#Optionals\njvm.options=-Xmx1g\n"));

  auto forbidden = sandbox.run({"args", "set", "--k", "kiv.drovik-endpoint.url", "--v", "x"});
  EXPECT_EQ(forbidden.out, "Forbid setting this argument : kiv.drovik-endpoint.url\n\n");
  EXPECT_EQ(forbidden.status, 0);

  auto missing = sandbox.run({"args", "del"});
  EXPECT_EQ(missing.out, "invalid argument\n");
  EXPECT_EQ(missing.status, 0);

  EXPECT_EQ(sandbox.run({"args", "list"}).out, set.out);
  auto del = sandbox.run({"args", "del", "--k", "jvm.options"});
  EXPECT_EQ(del.out,
            " Arguments \n"
            "+----+----+\n"
            "+----+----+\n");
  EXPECT_TRUE(readFile(sandbox.runtimeFile()).ends_with("\n#Optionals\n"));

  auto show = sandbox.run({"show", "extra", "words"});
  EXPECT_EQ(show.status, 0);
  EXPECT_NE(show.out.find("Lumtra Service Account |"), std::string::npos);
  EXPECT_EQ(show.out.find("Password"), std::string::npos);
}

// The Amqp record's keys are refused as the reserved ones are; any other key
// under its prefix is an additional argument like any other.
TEST_F(InitialisedSandbox, ArgsOfAmqpKeysAreConsistentAndNeverWrittenTwice) {
  writeFile(sandbox.runtimeFile(), "#AMQP\nkiv.drovik-amqp.host=broker\n");
  auto set = sandbox.run({"args", "set", "--k", "kiv.drovik-amqp.host", "--v", "x"});
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "Forbid setting this argument : kiv.drovik-amqp.host\n\n");
  // Without this variable the refusal above ends with 0; with it the same command must return 64,
  // so a script can tell the refusal from success.
  auto env = sandbox.env();
  env["KIV_STRICT_EXIT"] = "1";
  EXPECT_EQ(runProgram(KIV_SANDBOX_BIN, {"args", "set", "--k", "kiv.drovik-amqp.host", "--v", "x"}, env).status,
            64);
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"args", "list"}, {"args", "del", "--k", "kiv.drovik-amqp.host"}}) {
    auto run = sandbox.run(words);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("kiv.drovik-amqp.host"), std::string::npos) << run.out;
  }
  std::string text = readFile(sandbox.runtimeFile());
  EXPECT_NE(text.find("kiv.drovik-amqp.host=broker\n"), std::string::npos) << text;
  // The first and the last match coincide if the key occurs once. Both would also be npos if it
  // were gone, which is why the line before checks that it is there.
  EXPECT_EQ(text.find("kiv.drovik-amqp.host="), text.rfind("kiv.drovik-amqp.host=")) << text;

  ASSERT_EQ(sandbox.run({"args", "set", "--k", "kiv.drovik-amqp.other", "--v", "1"}).status, 0);
  EXPECT_NE(sandbox.run({"args", "list"}).out.find("| kiv.drovik-amqp.other | 1 |"), std::string::npos);
  ASSERT_EQ(sandbox.run({"args", "del", "--k", "kiv.drovik-amqp.other"}).status, 0);
  text = readFile(sandbox.runtimeFile());
  EXPECT_EQ(text.find("kiv.drovik-amqp.other"), std::string::npos) << text;
}

TEST_F(InitialisedSandbox, InitWithBlockSize256KeepsTheRuntimeSecrets) {
  // An unmarked secret is taken as it stands and written back encrypted.
  writeFile(sandbox.runtimeFile(),
            "kiv.drovik-endpoint.url=https://drovik\n"
            "kiv.drovik-endpoint.sauser=kiv\n"
            "kiv.drovik-endpoint.sapass=S3cret!pw\n");
  ASSERT_EQ(sandbox.run({"args", "list"}).status, 0);
  EXPECT_NE(readFile(sandbox.runtimeFile()).find("kiv.drovik-endpoint.sapass=ENC:"), std::string::npos);
  const std::string oldKey = masterKeyValue(readFile(sandbox.systemFile()));

  auto refused = sandbox.run({"init", "--block-size", "256"}, "y\n");
  EXPECT_EQ(refused.out, "Are you sure to reinitlalize the configuration file? (yes):");
  EXPECT_EQ(masterKeyValue(readFile(sandbox.systemFile())), oldKey);

  auto init = sandbox.run({"init", "--block-size", "256"}, "yes\n");
  EXPECT_EQ(init.status, 0);
  EXPECT_EQ(init.out, "Are you sure to reinitlalize the configuration file? (yes):");
  const std::string newKey = masterKeyValue(readFile(sandbox.systemFile()));
  // Base64 turns each started group of three bytes into four characters: a 256-bit key has 32
  // bytes, hence 11 groups and 44 characters, where the 16 bytes of a 128-bit key give 24.
  EXPECT_EQ(newKey.size(), 44u);

  // The password was stored encrypted under the old key, so it can appear in clear only if init
  // carried it over to the new one.
  auto show = sandbox.run({"show", "--show-password"});
  EXPECT_FALSE(show.out.starts_with("The primary key")) << show.out;
  EXPECT_NE(show.out.find("| S3cret!pw "), std::string::npos) << show.out;
  auto shortFlag = sandbox.run({"show", "-s"});
  EXPECT_EQ(shortFlag.out, show.out);

  // The failed init still ends with status 0, so the unchanged key and the log line are what
  // reveal it.
  auto cbc = sandbox.run({"init", "--cipher", "AES_CBC"}, "yes\n");
  EXPECT_EQ(cbc.status, 0);
  EXPECT_EQ(masterKeyValue(readFile(sandbox.systemFile())), newKey) << "CBC needs a padding";
  EXPECT_NE(readFile(sandbox.logFile()).find("Failed to create system config file"), std::string::npos);
}

// Every run loads the runtime file, adds one key and writes the file back, so overlapping runs
// that did not take turns could drop each other's lines.
TEST_F(InitialisedSandbox, ConcurrentRunsKeepEachOthersChanges) {
  std::string script;
  constexpr int kRuns = 6;
  for (int i = 0; i < kRuns; ++i) {
    script +=
        "\"$KIV\" args set --k key" + std::to_string(i) + " --v " + std::to_string(i) + " >/dev/null & ";
  }
  script += "wait";
  auto env = sandbox.env();
  env["KIV"] = KIV_SANDBOX_BIN;
  auto ran = runProgram("/bin/sh", {"-c", script}, env);
  // A plain wait returns 0 whatever the background runs returned, so this covers the shell alone;
  // the loop below judges the runs by their lines, such as key3=3.
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string runtime = readFile(sandbox.runtimeFile());
  for (int i = 0; i < kRuns; ++i) {
    std::string line = "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    EXPECT_NE(runtime.find(line), std::string::npos) << line << runtime;
  }
}

// All eight Amqp keys are filled in, and the Drovik side has url, user and password but no
// administrator login, so a systemctl call here would mean that an incomplete record was taken as
// complete.
TEST_F(InitialisedSandbox, RestartsOnlyWhenBothRecordsAreComplete) {
  writeFile(sandbox.runtimeFile(),
            "kiv.drovik-endpoint.url=https://drovik\n"
            "kiv.drovik-endpoint.sauser=kiv\n"
            "kiv.drovik-endpoint.sapass=pw\n"
            "kiv.drovik-amqp.host=h\nkiv.drovik-amqp.port=5671\nkiv.drovik-amqp.vhost=/\n"
            "kiv.drovik-amqp.exchange=e\nkiv.drovik-amqp.routingkey=r\nkiv.drovik-amqp.queue=q\n"
            "kiv.drovik-amqp.xuser=u\nkiv.drovik-amqp.xpass=p\n");
  EXPECT_EQ(sandbox.run({"show"}).status, 0);
  EXPECT_TRUE(sandbox.systemctlCalls().empty()) << "the stored Drovik record lacks the administrator login";
}

}  // namespace
}  // namespace kiv::testing
