#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "store/atomic_file.hpp"
#include "store/config_service.hpp"
#include "testutil/sandbox.hpp"

namespace kiv::store {
namespace {
namespace fs = std::filesystem;
using kiv::testing::readFile;
using kiv::testing::TempDir;
using kiv::testing::writeFile;

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int inChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, KeepsOwnerAndModeOfTheFileItReplaces) {
  TempDir dir;
  const fs::path file = dir.path() / "KIVEnvironments";
  writeFile(file, "old\n");
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);

  ASSERT_TRUE(writeFileAtomically(file.string(), "new\n"));
  EXPECT_EQ(readFile(file), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"KIVEnvironments"});
}

TEST(AtomicFile, WritesThroughASymbolicLink) {
  TempDir dir;
  writeFile(dir.path() / "real", "old\n");
  fs::create_symlink("real", dir.path() / "link");
  ASSERT_TRUE(writeFileAtomically((dir.path() / "link").string(), "new\n"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(readFile(dir.path() / "real"), "new\n");
}

TEST(AtomicFile, AnUncommittedReplacementLeavesNoTrace) {
  TempDir dir;
  const fs::path file = dir.path() / "KIVSystem";
  writeFile(file, "old\n");
  {
    auto replacement = AtomicFile::create(file.string());
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(replacement->write("half"));
  }
  EXPECT_EQ(readFile(file), "old\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"KIVSystem"});
}

TEST(AtomicFile, AProcessKilledBeforeTheRenameLeavesThePreviousFileWhole) {
  TempDir dir;
  const fs::path file = dir.path() / "KIVEnvironments";
  const std::string previous = "############# previous\nkiv.drovik-endpoint.url=https://kept\n";
  writeFile(file, previous);
  int status = inChild([&] {
    auto replacement = AtomicFile::create(file.string());
    if (!replacement || !replacement->write(std::string(100000, 'x'))) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(readFile(file), previous);
}

TEST(SaveToFile, AFailedWriteLeavesThePreviousFileWhole) {
  TempDir dir;
  const fs::path file = dir.path() / "KIVEnvironments";
  const std::string previous = "previous content that must survive\n";
  writeFile(file, previous);
  int status = inChild([&] {
    // Any write beyond 16 bytes fails with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ConfigService config;
    config.SetValue("jvm.options", std::string(1000, 'x'));
    auto saved = config.SaveToFile(file.string(), false);
    ::_exit(saved ? 0 : 3);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the save must report the failure";
  EXPECT_EQ(readFile(file), previous);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"KIVEnvironments"});
}

TEST(SaveToFile, ReportsAMissingDirectoryWithTheGivenName) {
  TempDir dir;
  ConfigService config;
  auto saved = config.SaveToFile((dir.path() / "none/../none/KIVEnvironments").string(), false);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find((dir.path() / "none/KIVEnvironments").string()), std::string::npos)
      << saved.error().message();
}

}  // namespace
}  // namespace kiv::store
