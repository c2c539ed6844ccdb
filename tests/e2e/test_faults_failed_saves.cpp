#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "testutil/fault_tools.hpp"
#include "testutil/text_checks.hpp"

// Saves that the file system refuses: the configuration stays as it was and
// the operator is told why.
namespace kiv::testing {
namespace {
namespace fs = std::filesystem;

using kiv::testing::contains;

class FailedSaves : public ::testing::Test {
 protected:
  void SetUp() override { prepareConfiguredSandbox(sandbox); }

  fs::path etc() const { return sandbox.file("/etc"); }

  // etc/ made read-only: bound read-only as root (who ignores mode bits),
  // else by mode bits on the directory and on both files, since a file that
  // its directory does not let be replaced is rewritten in place.
  void makeEtcReadOnly() {
    if (runningAsRoot()) {
      mount_.emplace(TestMount::readOnly(etc()));
      if (!mount_->ok()) GTEST_SKIP() << "cannot make a read-only directory for root: " << mount_->error();
    } else {
      for (const fs::path& file : {sandbox.systemFile(), sandbox.runtimeFile(), etc()}) {
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::remove);
      }
      restoreMode_ = true;
    }
  }

  // What the system says to a write that makeEtcReadOnly refuses.
  static const char* readOnlyReason() { return runningAsRoot() ? "Read-only file system" : "Permission denied"; }

  // etc/ on a small tmpfs with the configuration copied in and then filled up,
  // except for `sparePages` pages.
  void makeEtcFull(int sparePages = 0) {
    mount_.emplace(TestMount::smallTmpfs(etc(), 256 * 1024));
    if (!mount_->ok()) GTEST_SKIP() << "cannot mount a small tmpfs to fill up: " << mount_->error();
    std::vector<fs::path> spares;
    for (int i = 0; i < sparePages; ++i) {
      spares.push_back(etc() / ("spare" + std::to_string(i)));
      writeFile(spares.back(), std::string(4096, 's'));
    }
    fillFileSystem(etc());
    for (const auto& spare : spares) fs::remove(spare);
  }

  void TearDown() override {
    if (!restoreMode_) return;
    for (const fs::path& file : {etc(), sandbox.systemFile(), sandbox.runtimeFile()}) {
      fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    }
  }

  Sandbox sandbox;
  std::optional<TestMount> mount_;
  bool restoreMode_ = false;
};

struct Refusal {
  const char* name;
  bool full;  // else read-only
  std::vector<std::string> args;
  const char* input;
  const char* reason;
};

TEST_F(FailedSaves, RefusedWritesKeepTheConfigurationAndSayWhy) {
  const std::string big(20000, 'b');
  const Refusal cases[] = {
      {"read-only args set", false, {"args", "set", "--k", "new.key", "--v", "1"}, "", readOnlyReason()},
      {"read-only init", false, {"init", "--block-size", "256"}, "yes\n", readOnlyReason()},
      {"full args set", true, {"args", "set", "--k", "big", "--v", big}, "", "No space left on device"},
      {"full init", true, {"init", "--block-size", "256"}, "yes\n", "No space left on device"},
  };
  const std::string systemBefore = readFile(sandbox.systemFile());
  const std::string runtimeBefore = readFile(sandbox.runtimeFile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      c.full ? makeEtcFull() : makeEtcReadOnly();
      if (IsSkipped()) return;
      auto result = sandbox.run(c.args, c.input);
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
      EXPECT_TRUE(contains(result.err, "/etc/KIV") || contains(result.err, "/etc/.KIV"))
          << "names the file or its temporary file: " << result.err;
      EXPECT_TRUE(contains(result.err, c.reason)) << result.err;
      EXPECT_EQ(readFile(sandbox.systemFile()), systemBefore);
      EXPECT_EQ(readFile(sandbox.runtimeFile()), runtimeBefore);
      EXPECT_TRUE(filesStartingWith(etc(), ".KIV").empty()) << "a refused save leaves no temporary file";
    }
    mount_.reset();
    TearDown();
    restoreMode_ = false;
    auto show = sandbox.run({"show", "--show-password"});
    EXPECT_TRUE(contains(show.out, kFaultSecret)) << show.out;
  }
}

// init replaces the system file and then the post-run hook writes the runtime
// file under the new key. When only the second write is refused, the stored
// secrets must still be readable afterwards. Disabled until init stops
// leaving the runtime file's secrets under a key that is gone.
TEST_F(FailedSaves, InitWhoseRuntimeSaveIsRefusedKeepsTheSecretsReadable) {
  // A runtime file of several pages, and room for the new system file only.
  ASSERT_EQ(sandbox.run({"args", "set", "--k", "padding", "--v", std::string(9000, 'p')}).status, 0);
  makeEtcFull(1);
  if (IsSkipped()) return;
  auto init = sandbox.run({"init", "--block-size", "256"}, "yes\n");
  EXPECT_TRUE(contains(init.err, "No space left on device")) << init.out << init.err;
  mount_.reset();

  auto show = sandbox.run({"show", "--show-password"});
  EXPECT_FALSE(contains(show.out, "does not match")) << show.out;
  EXPECT_TRUE(contains(show.out, kFaultSecret)) << show.out;
}

}  // namespace
}  // namespace kiv::testing
