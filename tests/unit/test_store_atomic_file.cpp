/*
 * Checks how files are replaced so that a failure leaves the old content in place. AtomicFile
 * writes to a temporary file beside the target and renames it on commit; writeFileAtomically does
 * this in one call, and saveConfigFile falls back to rewriting in place where the directory allows
 * no new file. The tests compare content, owner, mode and directory listing afterwards. Steps that
 * kill the process, drop its rights or limit its file size run in a forked child, because they
 * could not be undone in the test process. Some checks need root and are left out otherwise.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "store/atomic_file.hpp"
#include "store/config_file_save.hpp"
#include "store/config_service.hpp"
#include "testutil/sandbox.hpp"
#include "util/paths.hpp"

namespace kiv::store {
namespace {
namespace fs = std::filesystem;
using kiv::testing::readFile;
using kiv::testing::TempDir;
using kiv::testing::writeFile;

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int inChild(Body body) {
  // The child leaves through _exit, so the destructors of the test's own objects do not run there.
  // A TempDir cleaned up by the child would take away the files the parent still wants to check.
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Sorted because a directory is listed in no fixed order. Names that start with a dot are
// included, so a leftover temporary file shows up in the comparison.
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
  // A mode unlikely to arise by default, so finding it again means that it was copied from the old
  // file.
  ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
  // Giving a file to another account needs root, so the owner is checked only then.
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(::chown(file.c_str(), 4321, 8765), 0);

  ASSERT_TRUE(writeFileAtomically(file.string(), "new\n"));
  EXPECT_EQ(readFile(file), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask cuts off the file type, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"KIVEnvironments"});
}

// Within `dir`, links are followed as below "/" in the real build: the way is
// checked from `dir` on.
class TrustedFrom {
 public:
  // The sandbox root is global to the process. The destructor clears it even when a failed ASSERT
  // leaves the test early, and copying is ruled out because a copy's destructor would clear it too
  // soon.
  explicit TrustedFrom(const fs::path& dir) { paths::setSandboxRoot(dir.string()); }
  ~TrustedFrom() { paths::setSandboxRoot(""); }
  TrustedFrom(const TrustedFrom&) = delete;
  TrustedFrom& operator=(const TrustedFrom&) = delete;
};

TEST(AtomicFile, FollowsALinkOnlyWhereRootAloneControlsTheWay) {
  TempDir dir;
  writeFile(dir.path() / "data/real", "old\n");
  fs::create_symlink(dir.path() / "data/real", dir.path() / "link");
  // Below the shared temporary directory (or a directory of an account other
  // than root) nothing is followed, and nothing is written.
  auto refused = writeFileAtomically((dir.path() / "link").string(), "new\n", 0660, "/etc/KIVEnvironments");
  ASSERT_FALSE(refused);
  // The message carries the name given as the last argument and not the path that was really
  // opened.
  EXPECT_NE(
      refused.error().message().find("open /etc/KIVEnvironments: not following a symbolic link through "),
      std::string::npos)
      << refused.error().message();
  EXPECT_EQ(readFile(dir.path() / "data/real"), "old\n");
  EXPECT_EQ(entries(dir.path() / "data"), std::vector<std::string>{"real"});

  // The refusal above has been checked for any account by now; what follows has to change owners.
  if (::geteuid() != 0) GTEST_SKIP() << "a way that root alone controls needs root";
  TrustedFrom trusted(dir.path());
  ASSERT_TRUE(writeFileAtomically((dir.path() / "link").string(), "new\n"));
  // The link itself stays, and the file it names gets the new content.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(readFile(dir.path() / "data/real"), "new\n");

  // The same way, once another account may change a directory on it.
  ASSERT_EQ(::chown((dir.path() / "data").c_str(), 65534, 65534), 0);
  // Nothing but the owner of `data` has changed since the successful write, so the refusal must
  // come from that check, and its message names the directory and the owner.
  auto theirs = writeFileAtomically((dir.path() / "link").string(), "newer\n");
  ASSERT_FALSE(theirs);
  EXPECT_NE(theirs.error().message().find((dir.path() / "data").string() + ": owner 65534"),
            std::string::npos)
      << theirs.error().message();
  ASSERT_EQ(::chown((dir.path() / "data").c_str(), 0, 0), 0);
  // The owner is root again, which leaves the group's write permission as the one thing wrong.
  ASSERT_EQ(::chmod((dir.path() / "data").c_str(), 0775), 0);
  EXPECT_FALSE(writeFileAtomically((dir.path() / "link").string(), "newer\n")) << "group-writable";
  EXPECT_EQ(readFile(dir.path() / "data/real"), "new\n");
}

TEST(AtomicFile, AnUncommittedReplacementLeavesNoTrace) {
  TempDir dir;
  const fs::path file = dir.path() / "KIVSystem";
  writeFile(file, "old\n");
  {
    // The block ends without a commit, so the destructor has to remove the temporary file.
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
  // SIGKILL cannot be caught and no destructor runs, so the temporary file may stay behind. The
  // test therefore looks only at the old file and not at the directory listing.
  int status = inChild([&] {
    auto replacement = AtomicFile::create(file.string());
    // A normal exit here makes WIFSIGNALED false, so a failed setup cannot pass for the kill.
    if (!replacement || !replacement->write(std::string(100000, 'x'))) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(readFile(file), previous);
}

// In a child: the account of a run that may write the files in `dir` but not
// create any there (as root: nobody in root's directory; otherwise the mode).
void dropDirectoryWriteAccess(const fs::path& dir) {
  ::chmod(dir.c_str(), 0555);
  // The group has to go first: once the user id is 65534, the process may no longer change its
  // group. Status 9 sets a failure here apart from the results the tests expect.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(9);
}

// The atomic file itself only ever replaces: refused its temporary file, it
// fails with the system's reason and leaves the file alone.
TEST(AtomicFile, WhereTheDirectoryRefusesATemporaryFileNothingIsWritten) {
  TempDir dir;
  const fs::path file = dir.path() / "KIVEnvironments";
  writeFile(file, "old\n");
  // Anyone may write the file itself, so it is the directory alone that stands in the way.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  int status = inChild([&] {
    dropDirectoryWriteAccess(dir.path());
    auto written = writeFileAtomically(file.string(), "new\n");
    ::_exit(!written && written.error().systemErrno() == EACCES ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(file), "old\n");
}

TEST(SaveConfigFile, WhereTheDirectoryRefusesATemporaryFileTheFileIsRewrittenInPlace) {
  TempDir dir;
  const fs::path file = dir.path() / "KIVEnvironments";
  // Much longer than the new content, so a rewrite that did not cut the file would leave 296 old
  // bytes behind the four new ones.
  writeFile(file, std::string(300, 'o'));
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  int status = inChild([&] {
    dropDirectoryWriteAccess(dir.path());
    ::_exit(saveConfigFile(file.string(), "new\n", 0660, "/etc/KIVEnvironments") ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(file), "new\n");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The same inode means the file was rewritten and not replaced by a new one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0666u);

  // The new content goes in before anything is cut: a rewrite that fails
  // half way leaves a file no shorter than it was.
  writeFile(file, std::string(300, 'o'));
  status = inChild([&] {
    dropDirectoryWriteAccess(dir.path());
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, writing past 16 bytes gives an error and does not end the child. Had
    // the file been cut first, at most 16 of its 300 bytes would be left.
    rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(saveConfigFile(file.string(), std::string(1000, 'n'), 0660, "/etc/KIVEnvironments") ? 0 : 3);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the failure is reported";
  EXPECT_EQ(fs::file_size(file), 300u);
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"KIVEnvironments"});
}

TEST(AtomicFile, APrivateFileRefusesALinkAndNeverWritesIntoWhatWasThere) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  writeFile(victim, "victim\n");
  fs::create_symlink(victim, dir.path() / "planted.tar");
  // Unlike the plain replacement, a private file does not follow a link at all, so this result
  // does not depend on who controls the way.
  auto viaLink = AtomicFile::createPrivate((dir.path() / "planted.tar").string(), "/tmp/planted.tar");
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().message(), "open /tmp/planted.tar: is a symbolic link");
  EXPECT_EQ(readFile(victim), "victim\n");

  const fs::path shared = dir.path() / "shared.tar";
  writeFile(shared, "theirs\n");
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  // A second name for the old file. After the commit `shared` is a new file and this name still
  // shows the old content, which proves that nothing was written into it.
  fs::create_hard_link(shared, dir.path() / "their-copy");
  auto archive = AtomicFile::createPrivate(shared.string());
  ASSERT_TRUE(archive);
  ASSERT_TRUE(archive->write("archive"));
  ASSERT_TRUE(archive->commit());
  EXPECT_EQ(readFile(shared), "archive");
  EXPECT_EQ(readFile(dir.path() / "their-copy"), "theirs\n");
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  // The 0666 of the old file is not taken over: a private file can be read and written by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(AtomicFile, LeftoverTemporariesAreRemovedBesideTheFileALinkNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link is followed only where root alone controls the way";
  TempDir dir;
  TrustedFrom trusted(dir.path());
  fs::create_directories(dir.path() / "data");
  writeFile(dir.path() / "data/KIVEnvironments", "kept\n");
  fs::create_symlink(dir.path() / "data/KIVEnvironments", dir.path() / "KIVEnvironments");
  // Only the first name matches this file with a suffix of exactly six characters. The next two
  // are one character short and one too long, and the last belongs to another file.
  for (auto name : {".KIVEnvironments.tmp-a1b2c3", ".KIVEnvironments.tmp-a1b2",
                    ".KIVEnvironments.tmp-a1b2c3d", ".KIVSystem.tmp-a1b2c3"}) {
    writeFile(dir.path() / "data" / name, "left\n");
  }
  // Its suffix "subdir" has the right length, so the name fits and it stays only because it is a
  // directory.
  fs::create_directory(dir.path() / "data/.KIVEnvironments.tmp-subdir");
  removeLeftoverTemporariesBeside((dir.path() / "KIVEnvironments").string());
  EXPECT_EQ(
      entries(dir.path() / "data"),
      (std::vector<std::string>{".KIVEnvironments.tmp-a1b2", ".KIVEnvironments.tmp-a1b2c3d",
                                ".KIVEnvironments.tmp-subdir", ".KIVSystem.tmp-a1b2c3", "KIVEnvironments"}));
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
    // Far more than 16 bytes, so the save is certain to hit the limit while it writes the
    // temporary file.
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
  // The path goes into the directory and out again on purpose: the message checked below shows it
  // shortened to a single `none`.
  auto saved = config.SaveToFile((dir.path() / "none/../none/KIVEnvironments").string(), false);
  ASSERT_FALSE(saved);
  // The temporary file is what the missing directory refused.
  EXPECT_NE(saved.error().message().find((dir.path() / "none/.KIVEnvironments.tmp-XXXXXX").string()),
            std::string::npos)
      << saved.error().message();
}

}  // namespace
}  // namespace kiv::store
