/*
 * Drives the steps that run around a command: loading the two configuration files before it, then
 * saving the runtime file and restarting the service after it. The helpers pre() and post() pass
 * the same run_ to both steps, and the configuration lock lives there between them. A test that
 * calls pre() again without post() therefore has to drop the lock itself. Whether the lock is held
 * is judged from a forked child, as another run of the tool would see it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "commands/hooks.hpp"
#include "commands/root.hpp"
#include "store/config_service.hpp"
#include "store/file_lock.hpp"
#include "store/master_key.hpp"
#include "testutil/command_runner.hpp"
#include "testutil/store_fixture.hpp"
#include "util/paths.hpp"

namespace kiv {
namespace {
using kiv::testing::readFile;
using kiv::testing::runStep;
using kiv::testing::writeFile;

constexpr std::string_view kQuestion =
    "The primary key from KIVSystem does not match the generated token. \n"
    "The possible reason is KIVSystem has been updated externally. \n"
    "Are you sure to re-create it? (yes):";

class HooksTest : public kiv::testing::StoreSandboxTest {
 protected:
  // The input plays the operator's answer to the question. The empty default means end of input,
  // which suits runs where nothing should be asked.
  kiv::testing::ActionResult pre(const std::string& input = "") {
    return runStep([this](const cli::Invocation& inv) { return preLoading(inv, configStore, run_); }, input);
  }
  kiv::testing::ActionResult post() {
    return runStep([this](const cli::Invocation& inv) { return postSaving(inv, configStore, run_); });
  }

  void writeRuntimeWithUrl() { writeFile(sandbox.runtimeFile(), "kiv.drovik-endpoint.url=https://stored\n"); }

  // Checks the key against the token using the cipher and padding recorded beside them, so it
  // fails if one of the four was changed without the others.
  bool keyFits() {
    model::System s = configStore.GetSystemModel();
    return bool(store::CheckingMasterKey(s.MasterKey, s.Token, s.Cipher, store::paddingModeOf(s.Padding)));
  }

  ConfigRun run_;
};

TEST_F(HooksTest, MissingSystemFileIsCreatedWithDefaultsAndRuntimeIsNotLoaded) {
  // The stored URL is a marker: if it turned up in the store afterwards, the runtime file would
  // have been loaded.
  writeRuntimeWithUrl();
  auto ran = pre();
  ASSERT_TRUE(ran.status) << ran.status.error().message();
  EXPECT_EQ(ran.out, "");
  model::System s = configStore.GetSystemModel();
  EXPECT_EQ(s.Cipher, "AES_CFB");
  EXPECT_EQ(s.BlockSize, "128");
  EXPECT_EQ(s.Padding, "NoPadding");
  // A block size of 128 bits gives a key of 128 / 8 = 16 bytes.
  EXPECT_EQ(s.MasterKey.size(), 16u);
  EXPECT_TRUE(keyFits());
  EXPECT_NE(readFile(sandbox.systemFile()).find("kiv.system.masterkey=B64:"), std::string::npos);
  EXPECT_EQ(configStore.GetDrovikModel().URL, "");
}

TEST_F(HooksTest, MismatchedKeyAsksAndOnlyYesRecreates) {
  struct Case {
    std::string answer;
    bool recreate;
  };
  // Blanks around the answer are dropped and the final newline may be missing, but a carriage
  // return stays part of the answer, so "yes\r\n" is a refusal. Case matters too.
  const std::vector<Case> cases = {{"no\n", false},    {"Yes\n", false}, {"y\n", false},      {"", false},
                                   {"yes\r\n", false}, {"yes\n", true},  {"  yes  \n", true}, {"yes", true}};
  for (const auto& c : cases) {
    // Each round needs an empty store and an empty system file, since an accepted answer in an
    // earlier round fills both. A file that is present but empty leads to the question, while a
    // missing one is created without asking.
    configStore.Reset();
    writeFile(sandbox.systemFile(), "");  // as the entry point prepares it for root
    writeRuntimeWithUrl();
    auto ran = pre(c.answer);
    EXPECT_EQ(ran.out, kQuestion) << c.answer;
    if (c.recreate) {
      ASSERT_TRUE(ran.status) << c.answer;
      EXPECT_TRUE(keyFits());
      EXPECT_NE(readFile(sandbox.systemFile()), "");
      EXPECT_EQ(configStore.GetDrovikModel().URL, "") << "the runtime file is not loaded";
    } else {
      ASSERT_FALSE(ran.status) << c.answer;
      // A refusal travels as an error so that the command does not go on, yet it carries exit
      // status 0 because declining is no failure.
      EXPECT_TRUE(ran.status.error().isExitRequest());
      EXPECT_EQ(ran.status.error().exitStatus(), 0);
      EXPECT_EQ(readFile(sandbox.systemFile()), "") << c.answer;
    }
    EXPECT_EQ(readFile(sandbox.runtimeFile()), "kiv.drovik-endpoint.url=https://stored\n");
    run_.lock.reset();  // as when the run ends
  }
}

TEST_F(HooksTest, LoadsBothFilesWhenTheKeyFits) {
  initialiseSystemFile();
  // Kept to show that a key that fits leaves the system file unwritten, byte for byte.
  const std::string system = readFile(sandbox.systemFile());
  configStore.Reset();
  writeRuntimeWithUrl();
  ASSERT_TRUE(pre().status);
  EXPECT_EQ(configStore.GetDrovikModel().URL, "https://stored");
  EXPECT_EQ(readFile(sandbox.systemFile()), system);
}

TEST_F(HooksTest, LoadFailuresFailTheHook) {
  initialiseSystemFile();
  configStore.Reset();
  // One line of 2 + 70000 = 70002 characters makes the runtime file fail to load although the
  // system file is good.
  writeFile(sandbox.runtimeFile(), "k=" + std::string(70000, 'x') + "\n");
  EXPECT_FALSE(pre().status);
}

TEST_F(HooksTest, PostSavingWritesTheRuntimeFileAndRestartsOnlyWhenBothRecordsValidate) {
  initialiseSystemFile();
  // With just a URL neither record is complete. The runtime file must still be written, but the
  // service must not be restarted.
  model::Drovik stored;
  stored.URL = "https://drovik";
  configStore.SetDrovikModel(stored);
  ASSERT_TRUE(post().status);
  EXPECT_NE(readFile(sandbox.runtimeFile()).find("kiv.drovik-endpoint.url=https://drovik\n"),
            std::string::npos);
  EXPECT_TRUE(sandbox.systemctlCalls().empty());

  model::Drovik d;
  // Fills the text fields through their member pointers, so a text field added to Fields() is
  // covered as well. Fields of other kinds keep their defaults.
  for (const auto& field : model::Drovik::Fields()) {
    if (field.kind == model::FieldKind::Text) d.*field.text = "v";
  }
  configStore.SetDrovikModel(d);
  ASSERT_TRUE(post().status);
  EXPECT_TRUE(sandbox.systemctlCalls().empty()) << "Amqp incomplete";

  // Completes the second record, which is the last condition for a restart. The empty value among
  // the others does not keep it from validating.
  configStore.SetAMQPModel(model::Amqp{{}, "h", "5671", "", "/", "ex", "rk", "q", "u", "p"});
  {
    // The restart reads nothing of the operator's input, whatever the tool's input is.
    int pipeEnds[2];
    // The write end stays open and nothing is written, so a child that read this input would wait
    // instead of seeing its end.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int savedInput = ::dup(STDIN_FILENO);
    ::dup2(pipeEnds[0], STDIN_FILENO);
    // The result is kept and asserted after standard input is restored. A failing ASSERT returns
    // at once and would leave the redirection in place for later tests.
    const bool saved = static_cast<bool>(post().status);
    ::dup2(savedInput, STDIN_FILENO);
    for (int fd : {savedInput, pipeEnds[0], pipeEnds[1]}) ::close(fd);
    ASSERT_TRUE(saved);
  }
  EXPECT_EQ(sandbox.systemctlCalls(), std::vector<std::string>{"restart kiv.service"});
  EXPECT_EQ(sandbox.systemctlInput(), "/dev/null");

  sandbox.failSystemctl();
  EXPECT_TRUE(post().status) << "a failed restart is only logged";
  // The count went from 1 to 2, so the restart was attempted and its failure did not reach the
  // caller.
  EXPECT_EQ(sandbox.systemctlCalls().size(), 2u);
}

TEST_F(HooksTest, PostSavingFailsWhenTheRuntimeFileCannotBeWritten) {
  initialiseSystemFile();
  // Without the directory there is nowhere to write the runtime file, and this failure, unlike a
  // failed restart, must reach the caller.
  std::filesystem::remove_all(sandbox.root() / "etc");
  EXPECT_FALSE(post().status);
}

TEST_F(HooksTest, RestartServiceReportsTheExitStatus) {
  ASSERT_TRUE(RestartService());
  sandbox.failSystemctl();
  auto failed = RestartService();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
}

// Exit 0 when the lock could be taken, 1 when it is held elsewhere.
int lockTakenByAnotherProcess(const std::string& path) {
  // The child tries once without waiting and reports through its exit status. It leaves with _exit
  // so that it neither runs the test program's exit handlers nor flushes output buffers copied
  // from the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = store::FileLock::acquire(path, std::chrono::milliseconds(0), path);
    ::_exit(lock ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WEXITSTATUS(status);
}

TEST_F(HooksTest, TheLockIsHeldFromPreLoadingToTheEndOfPostSaving) {
  const std::string lockFile = paths::resolve(kConfigLockFile);
  ASSERT_TRUE(pre().status);
  EXPECT_EQ(lockTakenByAnotherProcess(lockFile), 1);
  // run_ still exists here, so it is the end of postSaving that releases the lock and not the
  // destruction of its holder.
  ASSERT_TRUE(post().status);
  EXPECT_EQ(lockTakenByAnotherProcess(lockFile), 0);
}

// The root's two hooks share one run: the lock its pre-run hook takes is the
// one its post-run hook gives up, and a run that stops between gives it up
// with its command tree.
TEST_F(HooksTest, TheRootsHooksShareOneLock) {
  const std::string lockFile = paths::resolve(kConfigLockFile);
  auto root = NewRootCommand("1", configStore);
  ASSERT_TRUE(runStep(root->persistentPreRun).status);
  EXPECT_EQ(lockTakenByAnotherProcess(lockFile), 1);
  ASSERT_TRUE(runStep(root->persistentPostRun).status);
  EXPECT_EQ(lockTakenByAnotherProcess(lockFile), 0);

  ASSERT_TRUE(runStep(root->persistentPreRun).status);
  EXPECT_EQ(lockTakenByAnotherProcess(lockFile), 1);
  // No post-run hook ran this time, so destroying the command tree is what has to release the
  // lock.
  root.reset();
  EXPECT_EQ(lockTakenByAnotherProcess(lockFile), 0);
}

TEST_F(HooksTest, ASecondRunGivesUpWithAClearMessage) {
  auto other = store::FileLock::acquire(paths::resolve(kConfigLockFile), std::chrono::milliseconds(0), "");
  ASSERT_TRUE(other);
  pid_t pid = ::fork();
  // Assertions that fail in the child would not be seen by the parent, so the verdict is passed as
  // the exit status. The parent holds the lock all the while, so the 100 ms wait has to run out.
  if (pid == 0) {
    auto locked = acquireConfigLock(std::chrono::milliseconds(100));
    bool clear = !locked && locked.error().message().find("/etc/KIVSystem.lock") != std::string::npos;
    ::_exit(clear ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kiv
