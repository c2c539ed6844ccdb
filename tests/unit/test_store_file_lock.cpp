#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "store/file_lock.hpp"
#include "testutil/sandbox.hpp"

namespace kiv::store {
namespace {
using namespace std::chrono_literals;

// fcntl locks belong to processes, so the contender is a child process.
// Exit 0: locked; 1: timed out with the expected message; 2: anything else.
int contend(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lock = FileLock::acquire(path, 200ms, "/etc/KIVSystem.lock");
    if (lock) ::_exit(0);
    // A script may try again later: the failure says so by its kind.
    bool clear =
        lock.error().message().find("gave up waiting for /etc/KIVSystem.lock") != std::string::npos &&
        lock.error().kind() == ErrorKind::Temporary;
    ::_exit(clear ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLock, ExcludesOtherProcessesUntilReleased) {
  kiv::testing::TempDir dir;
  const std::string path = (dir.path() / "KIVSystem.lock").string();
  auto lock = FileLock::acquire(path, 0ms, "/etc/KIVSystem.lock");
  ASSERT_TRUE(lock);
  EXPECT_EQ(contend(path), 1);

  {
    FileLock moved = std::move(*lock);
    EXPECT_EQ(contend(path), 1) << "a moved lock is still held";
  }
  EXPECT_EQ(contend(path), 0);
}

TEST(FileLock, ReportsAnUnusableLocation) {
  auto lock = FileLock::acquire("/nonexistent-dir/KIVSystem.lock", 0ms, "/etc/KIVSystem.lock");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().message().find("/etc/KIVSystem.lock"), std::string::npos);
}

}  // namespace
}  // namespace kiv::store
