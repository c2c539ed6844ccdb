#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testutil/sandbox.hpp"
#include "util/paths.hpp"
#include "util/safe_open.hpp"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using kiv::testing::readFile;
using kiv::testing::TempDir;
using kiv::testing::writeFile;

// What another account may plant at a file's path: the opener refuses each
// and writes nothing through it, and the existence check refuses it too.
TEST(OpenRegularFile, RefusesALinkAFifoAndAHardLinkAsStatInDirDoes) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  writeFile(victim, "victim\n");
  struct Case {
    const char* name;
    void (*plant)(const fs::path& victim, const fs::path& at);
    const char* error;
  } cases[] = {
      {"symbolic link", [](const fs::path& v, const fs::path& at) { fs::create_symlink(v, at); },
       "open /etc/KIVSystem: is a symbolic link"},
      {"FIFO", [](const fs::path&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "open /etc/KIVSystem: is not a regular file"},
      {"hard link", [](const fs::path& v, const fs::path& at) { fs::create_hard_link(v, at); },
       "open /etc/KIVSystem: has more than one link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir.path() / c.name;
    c.plant(victim, at);
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR | O_CREAT}) {
      auto opened = openRegularFile(at.string(), flags, 0600, "/etc/KIVSystem");
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), c.error);
    }
    // Asking whether it is there refuses it the same way.
    auto looked = statRegularFile(at.string(), "/etc/KIVSystem");
    ASSERT_FALSE(looked);
    EXPECT_EQ(looked.error().message(), c.error);
    EXPECT_EQ(readFile(victim), "victim\n");
  }
  // A file of its own is opened, and blocking reads are back on.
  writeFile(dir.path() / "own", "own\n");
  auto own = openRegularFile((dir.path() / "own").string(), O_RDONLY);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(::fcntl(own->get(), F_GETFL) & O_NONBLOCK, 0);
  auto ownStatus = statRegularFile((dir.path() / "own").string());
  ASSERT_TRUE(ownStatus && *ownStatus);
  EXPECT_EQ((*ownStatus)->st_size, 4);
  auto missing = statRegularFile((dir.path() / "missing").string());
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
}

// A caller tells a missing directory from a refusal by the errno the error
// keeps, also once another error wraps it.
TEST(ResolveFile, AFailedLookupKeepsTheSystemsErrorNumber) {
  TempDir dir;
  writeFile(dir.path() / "file", "x");
  struct Case {
    const char* path;
    int err;
  } cases[] = {
      {"missing/file", ENOENT},
      {"file/below", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = resolveFile((dir.path() / c.path).string(), "/etc/file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().systemErrno(), c.err) << file.error().message();
    EXPECT_EQ(wrapError("save: ", file.error()).systemErrno(), c.err);
  }
  // Refused for its way, not by the system: no errno to act on.
  fs::create_directory(dir.path() / "open");
  ::chmod((dir.path() / "open").c_str(), 0777);
  fs::create_symlink(dir.path() / "file", dir.path() / "open/link");
  auto refused = resolveFile((dir.path() / "open/link").string(), "/etc/file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().systemErrno(), 0) << refused.error().message();
}

TEST(ResolveFile, APathWithoutLinksIsTakenAsItIs) {
  TempDir dir;
  // Creates a and a/b on the way, but not a/c, on which the next call depends.
  writeFile(dir.path() / "a/b/file", "x");
  // Shortened as text, this path would be a/b/file, which exists. The failure shows that ".." is
  // not cancelled against a name that is missing on disk.
  auto file = resolveFile((dir.path() / "a/./c/../b/file").string(), "/etc/file");
  ASSERT_FALSE(file) << "c is missing";
  file = resolveFile((dir.path() / "a/b/../b/file").string(), "/etc/file");
  ASSERT_TRUE(file) << file.error().message();
  // The "b/.." step is gone from the result, so the directory comes back in its plain form.
  EXPECT_EQ(file->dirPath, (dir.path() / "a/b").string());
  EXPECT_EQ(file->name, "file");
  EXPECT_FALSE(file->linked);
}

TEST(ResolveFile, ALinkIsFollowedOnlyWhereRootAloneControlsTheWay) {
  TempDir dir;
  fs::create_directories(dir.path() / "etc");
  fs::create_directories(dir.path() / "srv/conf");
  // The target file is never created: a link may be followed to a name that does not exist yet, as
  // long as its directory does.
  fs::create_symlink(dir.path() / "srv/conf/KIVEnvironments", dir.path() / "etc/KIVEnvironments");
  // The temporary directory is shared (or the test's own account's): refused.
  auto refused = resolveFile((dir.path() / "etc/KIVEnvironments").string(), "/etc/KIVEnvironments");
  ASSERT_FALSE(refused);
  EXPECT_NE(
      refused.error().message().find("open /etc/KIVEnvironments: not following a symbolic link through /"),
      std::string::npos)
      << refused.error().message();

  if (::geteuid() != 0) GTEST_SKIP() << "a way that root alone controls needs root";
  // With the sandbox root set, the shared directories above it no longer count against the path,
  // and the call refused above succeeds.
  paths::setSandboxRoot(dir.path().string());
  auto followed = resolveFile((dir.path() / "etc/KIVEnvironments").string(), "/etc/KIVEnvironments");
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->dirPath, (dir.path() / "srv/conf").string());
  EXPECT_TRUE(followed->linked);
  // FinalLink::Refuse is no error at this stage: the result names the link itself, in etc, and
  // leaves the target out.
  auto kept =
      resolveFile((dir.path() / "etc/KIVEnvironments").string(), "/etc/KIVEnvironments", FinalLink::Refuse);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "KIVEnvironments");
  EXPECT_EQ(kept->dirPath, (dir.path() / "etc").string());

  // Each directory on the way counts: the one with the link, and the target's.
  for (const fs::path& changed : {dir.path() / "etc", dir.path() / "srv", dir.path() / "srv/conf"}) {
    SCOPED_TRACE(changed.string());
    // Each pair breaks one condition: a directory owned by another account, one writable by its
    // group (0775), and one writable by others (0757).
    for (auto [uid, mode] : {std::pair<uid_t, mode_t>{65534, 0755}, {0, 0775}, {0, 0757}}) {
      ASSERT_EQ(::chown(changed.c_str(), uid, 0), 0);
      ASSERT_EQ(::chmod(changed.c_str(), mode), 0);
      auto result = resolveFile((dir.path() / "etc/KIVEnvironments").string(), "/etc/KIVEnvironments");
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message().find(changed.string() + ": owner"), std::string::npos)
          << result.error().message();
    }
    // Owner and mode are put back before the next directory is tried, so that the error can name
    // only the directory under test.
    ASSERT_EQ(::chown(changed.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(changed.c_str(), 0755), 0);
  }
  paths::setSandboxRoot("");
}

}  // namespace
}  // namespace kiv
