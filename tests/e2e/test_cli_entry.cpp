/*
 * Runs the sandbox build of the tool as a child process and checks its start-up behaviour: the
 * exit status, the text on each stream and the files left on disk. Every test but the first makes
 * its own Sandbox. The last three compare file owners or switch user, so they need root and skip
 * themselves without it.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include "testutil/sandbox.hpp"

namespace kiv::testing {
namespace {
namespace fs = std::filesystem;

bool logHas(const Sandbox& sandbox, const std::string& text) {
  return readFile(sandbox.logFile()).find(text) != std::string::npos;
}

TEST(Entry, SandboxBuildRefusesWithoutRoot) {
  for (std::string root : {"", "relative/dir", "/no/such/dir"}) {
    auto result = runProgram(KIV_SANDBOX_BIN, {"--help"}, {{"KIV_SANDBOX_ROOT", root}});
    EXPECT_NE(result.status, 0) << root;
    EXPECT_NE(result.err.find("KIV_SANDBOX_ROOT"), std::string::npos);
  }
}

TEST(Entry, HelpVersionAndGroupsRunNoHook) {
  Sandbox sandbox;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--help"}, {"args"}, {"k8s-cluster"}, {"k8s-cluster", "set-address", "--help"}}) {
    auto result = sandbox.run(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("NAME:\n")) << result.out;
    EXPECT_TRUE(result.err.empty());
  }
  auto version = sandbox.run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kiv version " KIV_VERSION "\n");
  EXPECT_FALSE(logHas(sandbox, "preLoading"));
}

TEST(Entry, UnknownWordFailsWithReportOnBothStreams) {
  Sandbox sandbox;
  auto result = sandbox.run({"shw"});
  EXPECT_EQ(result.status, 1);
  // Both streams carry the same message, compared to the last line break: stderr puts "Error: "
  // before it and the usage hint after it, stdout has neither.
  EXPECT_EQ(result.err,
            "Error: unknown command \"shw\" for \"kiv\"\n\nDid you mean this?\n\tshow\n\n"
            "Run 'kiv --help' for usage.\n");
  EXPECT_EQ(result.out, "unknown command \"shw\" for \"kiv\"\n\nDid you mean this?\n\tshow\n\n");
  EXPECT_FALSE(logHas(sandbox, "preLoading"));
}

TEST(Entry, BadFlagFailsWithUsageOnStdout) {
  Sandbox sandbox;
  auto result = sandbox.run({"show", "--nope"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: unknown flag: --nope\n");
  EXPECT_TRUE(result.out.starts_with("NAME:\n\tshow - Show Drovik endpoint and service account.\n"));
  EXPECT_TRUE(result.out.ends_with("\n\nunknown flag: --nope\n"));
}

TEST(Entry, LogCannotStartStopsTheTool) {
  Sandbox sandbox;
  // Without its directory the log file cannot be created; the run must then fail with a message on
  // stderr instead of going on to print help.
  fs::remove_all(sandbox.root() / "opt/tarsel/kiv/log");
  auto result = sandbox.run({"show"});
  EXPECT_NE(result.status, 0);
  EXPECT_FALSE(result.err.empty());
  EXPECT_EQ(result.out.find("NAME:"), std::string::npos);
}

TEST(Entry, AsRootPreparesMissingFilesForServiceAccount) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  Sandbox sandbox;
  ::umask(0077);
  // The child inherits the mask 0077, which would cut a plain 0660 creation to 0600, so the 0660
  // expected below shows that the mode does not depend on the caller's mask. The mask belongs to
  // the whole test process and is put back right after the run.
  auto result = sandbox.run({"--help"});
  ::umask(0022);
  ASSERT_EQ(result.status, 0);
  const passwd* account = ::getpwnam("tarsel-kiv");
  ASSERT_NE(account, nullptr);
  for (const auto& path : {sandbox.systemFile(), sandbox.runtimeFile(), sandbox.logFile()}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << path;
    EXPECT_EQ(st.st_uid, account->pw_uid) << path;
    EXPECT_EQ(st.st_gid, account->pw_gid) << path;
  }
  EXPECT_EQ(fs::file_size(sandbox.systemFile()), 0u);
}

TEST(Entry, AsRootExistingFilesAreLeftAlone) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root";
  Sandbox sandbox;
  // Mode 0640 and owner root both differ from the 0660 and service account that a newly prepared
  // file gets, so preparing this one again would show.
  writeFile(sandbox.systemFile(), "kept\n");
  ::chmod(sandbox.systemFile().c_str(), 0640);
  writeFile(sandbox.runtimeFile(), "kept too\n");
  ASSERT_EQ(sandbox.run({"--help"}).status, 0);
  struct stat st{};
  ASSERT_EQ(::stat(sandbox.systemFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(readFile(sandbox.systemFile()), "kept\n");
  EXPECT_EQ(readFile(sandbox.runtimeFile()), "kept too\n");
}

TEST(Entry, AsOtherUserNothingIsPreparedButTheLog) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to switch user";
  Sandbox sandbox;
  // The user nobody must be able to enter and write these directories, or the run could not create
  // its log.
  fs::permissions(sandbox.root(), fs::perms::all);
  for (auto dir : {"etc", "opt", "opt/tarsel", "opt/tarsel/kiv", "opt/tarsel/kiv/log"}) {
    fs::permissions(sandbox.root() / dir, fs::perms::all);
  }
  auto env = sandbox.env();
  // The mask is set after the user switch, and exec puts the tool in the shell's place, so the
  // status that comes back is the tool's own.
  std::string command = "umask 022; exec " KIV_SANDBOX_BIN " --help";
  auto result = runProgram("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh",
                                                "-c", command},
                           env);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::exists(sandbox.systemFile()));
  EXPECT_FALSE(fs::exists(sandbox.runtimeFile()));
  struct stat st{};
  ASSERT_EQ(::stat(sandbox.logFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam("nobody")->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0660 less the creation mask
}

}  // namespace
}  // namespace kiv::testing
