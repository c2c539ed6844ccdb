#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "testutil/fault_tools.hpp"
#include "testutil/text_checks.hpp"

// What the configuration files go through besides ordinary saves: saves
// killed half way, a runtime file that is a symbolic link, a re-created
// system file.
namespace kiv::testing {
namespace {
namespace fs = std::filesystem;

using kiv::testing::contains;

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class FileSafety : public ::testing::Test {
 protected:
  void SetUp() override { prepareConfiguredSandbox(sandbox); }
  fs::path etc() const { return sandbox.file("/etc"); }
  void expectSecretReadable() {
    auto show = sandbox.run({"show", "--show-password"});
    EXPECT_TRUE(contains(show.out, kFaultSecret)) << show.out << show.err;
  }
  Sandbox sandbox;
};

TEST_F(FileSafety, TheNextRunRemovesTemporaryFilesThatKilledSavesLeft) {
  // Killed at the rename that would have ended the save: the temporary file
  // holds the whole new runtime file.
  const std::string before = readFile(sandbox.runtimeFile());
  auto killed = runProgram("/usr/bin/env", {"strace", "-o", "/dev/null", "-e",
                                            "inject=rename,renameat,renameat2:signal=SIGKILL", KIV_SANDBOX_BIN,
                                            "args", "set", "--k", "lost", "--v", "1"},
                           sandbox.env());
  // Without strace the files other stopped saves leave are still planted
  // below, so the removal is tested either way.
  if (filesStartingWith(etc(), ".KIVEnvironments.tmp-").empty()) {
    std::cout << "[ note     ] cannot stop a run at its rename with strace: " << killed.err << "\n";
  }
  EXPECT_EQ(readFile(sandbox.runtimeFile()), before);
  // As other stopped saves leave them: the pending runtime file of a key
  // change, the kept previous runtime file, the system file. Names that are
  // not the tool's stay.
  for (auto name : {".KIVSystem.tmp-a1B2c3", ".KIVEnvironments.new.tmp-zzzzzz", ".KIVEnvironments.old.tmp-Q9q9Q9",
                    ".KIVSystem.tmp-short", "KIVSystem.tmp-abcdef", ".other.tmp-abcdef"}) {
    writeFile(etc() / name, "kiv.system.masterkey=B64:c2VjcmV0\n");
  }

  auto next = sandbox.run({"args", "list"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(sorted(filesStartingWith(etc(), ".")), (std::vector<std::string>{".KIVSystem.tmp-short", ".other.tmp-abcdef"}));
  EXPECT_TRUE(fs::exists(etc() / "KIVSystem.tmp-abcdef"));
  EXPECT_FALSE(contains(readFile(sandbox.runtimeFile()), "lost=")) << "the killed change never happened";
  expectSecretReadable();
}

// The runtime file as a symbolic link to a file elsewhere: every command that
// writes it writes the linked file.
TEST_F(FileSafety, InitAndImportKeepALinkedRuntimeFile) {
  const fs::path linked = sandbox.file("/data/KIVEnvironments");
  fs::create_directories(linked.parent_path());
  fs::copy_file(sandbox.runtimeFile(), linked);
  fs::remove(sandbox.runtimeFile());
  fs::create_symlink(linked, sandbox.runtimeFile());

  ASSERT_EQ(sandbox.run({"export", "--key", "Str0ng!Key"}).status, 0);
  auto init = sandbox.run({"init", "--block-size", "256"}, "yes\n");
  EXPECT_EQ(init.status, 0) << init.out << init.err;
  EXPECT_TRUE(fs::is_symlink(sandbox.runtimeFile())) << "init";
  expectSecretReadable();

  ASSERT_EQ(sandbox.run({"args", "del", "--k", "jvm.options"}).status, 0);
  ASSERT_FALSE(contains(readFile(linked), "jvm.options"));
  auto import = sandbox.run({"import", "--key", "Str0ng!Key"});
  EXPECT_EQ(import.status, 0) << import.out << import.err;
  EXPECT_TRUE(fs::is_symlink(sandbox.runtimeFile())) << "import";
  EXPECT_TRUE(contains(readFile(linked), "\njvm.options=-Xmx1g\n")) << readFile(linked);
  expectSecretReadable();
  EXPECT_FALSE(fs::exists(sandbox.file("/etc/KIVEnvironments.new")));
}

TEST_F(FileSafety, RecreatingTheSystemFileKeepsThePreviousRuntimeFile) {
  // The system file of another appliance: its key does not fit the check token.
  Sandbox other;
  ASSERT_EQ(other.run({"args", "list"}, "yes\n").status, 0);
  std::string mismatched = readFile(sandbox.systemFile());
  const std::string otherKey = readFile(other.systemFile());
  const auto keyLine = [](const std::string& text) {
    auto start = text.find("kiv.system.masterkey=");
    return text.substr(start, text.find('\n', start) - start);
  };
  mismatched.replace(mismatched.find(keyLine(mismatched)), keyLine(mismatched).size(), keyLine(otherKey));
  writeFile(sandbox.systemFile(), mismatched);
  ASSERT_EQ(::chmod(sandbox.runtimeFile().c_str(), 0640), 0);
  struct stat runtimeBefore {};
  ASSERT_EQ(::stat(sandbox.runtimeFile().c_str(), &runtimeBefore), 0);
  const std::string previous = readFile(sandbox.runtimeFile());

  auto refused = sandbox.run({"args", "list"}, "no\n");
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(fs::exists(sandbox.file("/etc/KIVEnvironments.old"))) << "nothing is re-created";

  auto agreed = sandbox.run({"args", "list"}, "yes\n");
  EXPECT_EQ(agreed.status, 0);
  EXPECT_TRUE(agreed.out.starts_with("The primary key from KIVSystem does not match the generated token."));
  const fs::path old = sandbox.file("/etc/KIVEnvironments.old");
  EXPECT_EQ(readFile(old), previous);
  struct stat kept {};
  ASSERT_EQ(::stat(old.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0640u);
  EXPECT_EQ(kept.st_uid, runtimeBefore.st_uid);
  EXPECT_EQ(kept.st_gid, runtimeBefore.st_gid);
  EXPECT_FALSE(contains(readFile(sandbox.runtimeFile()), "sapass"))
      << "the re-created configuration starts without the old service password";
}

}  // namespace
}  // namespace kiv::testing
