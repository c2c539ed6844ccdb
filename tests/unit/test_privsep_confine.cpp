#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "privsep/confine.hpp"
#include "privsep/sanitizer_build.hpp"
#include "testutil/sandbox.hpp"

namespace kiv::privsep {
namespace {
using kiv::testing::TempDir;

struct Probe {
  const char* what;
  // True when the confined process could do it.
  std::function<bool()> attempt;
  bool allowed;
};

bool opens(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

std::string statusLine(pid_t pid, const std::string& key) {
  std::string status = kiv::testing::readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "";
  auto start = status.find_first_not_of(" \t", at + key.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

// A child confines itself as the worker does, stops so that this process
// can read its status, then tries each probe and reports what it could do.
TEST(PrivsepConfine, TheWorkerCanTalkButNotWriteExecTraceOrReadSecrets) {
  kiv::testing::ensureWorkerAccount();
  TempDir dir;
  kiv::testing::writeFile(dir.path() / "existing", "old");
  // Readable by the worker account too, so that only the sandbox keeps it out.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(dir.path() / "existing", std::filesystem::perms(0644));
  const std::string created = (dir.path() / "created").string();
  const std::string existing = (dir.path() / "existing").string();
  const bool root = ::geteuid() == 0;
  const pid_t monitor = ::getpid();

  const std::vector<Probe> probes = {
      {"read /etc/shadow", [] { return opens("/etc/shadow", O_RDONLY); }, false},
      {"create a file", [&] { return opens(created, O_WRONLY | O_CREAT | O_EXCL); }, false},
      {"create a file opened for reading", [&] { return opens(created, O_RDONLY | O_CREAT); }, false},
      {"write an existing file", [&] { return opens(existing, O_WRONLY); }, false},
      {"truncate an existing file", [&] { return ::truncate(existing.c_str(), 0) == 0; }, false},
      {"remove a file", [&] { return ::unlink(existing.c_str()) == 0; }, false},
      {"read the test's files", [&] { return opens(existing, O_RDONLY); }, false},
      {"execute a program",
       [] {
         char* argv[] = {const_cast<char*>("true"), nullptr};
         ::execve("/bin/true", argv, nullptr);
         return false;
       },
       false},
      {"trace the monitor", [&] { return ::ptrace(PTRACE_ATTACH, monitor, nullptr, nullptr) == 0; },
       kSanitizerBuild && !root},
      {"mount", [] { return ::mount("none", "/mnt", "tmpfs", 0, nullptr) == 0; }, false},
      {"start a process",
       [] {
         pid_t pid = ::fork();
         if (pid == 0) ::_exit(0);
         return pid > 0;
       },
       kSanitizerBuild},
      {"type into the terminal",
       [] {
         char c = 'x';
         return ::ioctl(STDIN_FILENO, TIOCSTI, &c) == 0;
       },
       false},
      {"read the certificate store", [] { return opens("/etc/ssl/certs", O_RDONLY | O_DIRECTORY); }, true},
      {"open a TCP socket",
       [] {
         int fd = ::socket(AF_INET, SOCK_STREAM, 0);
         if (fd >= 0) ::close(fd);
         return fd >= 0;
       },
       true},
  };

  int report[2], resume[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(resume), 0);
  std::optional<WorkerIds> ids;
  if (root) {
    auto found = lookupWorkerAccount();
    ASSERT_TRUE(found) << found.error().message();
    ids = *found;
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto confined = confineWorker(ids);
    char ready = confined ? 'c' : 'f';
    [[maybe_unused]] auto w = ::write(report[1], &ready, 1);
    char go = 0;
    [[maybe_unused]] auto r = ::read(resume[0], &go, 1);
    for (const auto& probe : probes) {
      char could = probe.attempt() ? '1' : '0';
      [[maybe_unused]] auto written = ::write(report[1], &could, 1);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(resume[0]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'c') << "the child could not confine itself";
  EXPECT_EQ(statusLine(child, "NoNewPrivs"), "1");
  EXPECT_EQ(statusLine(child, "Seccomp"), "2");
  EXPECT_EQ(statusLine(child, "CapEff"), "0000000000000000");
  // The files of a process that is not dumpable are owned by root.
  struct stat entry {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(child) + "/status").c_str(), &entry), 0);
  if (!kSanitizerBuild) EXPECT_EQ(entry.st_uid, 0U);
  if (root) {
    const std::string uid = std::to_string(ids->uid);
    EXPECT_EQ(statusLine(child, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(statusLine(child, "Groups"), "");
  }
  ASSERT_EQ(::write(resume[1], "g", 1), 1);
  for (const auto& probe : probes) {
    char could = 0;
    ASSERT_EQ(::read(report[0], &could, 1), 1) << probe.what;
    EXPECT_EQ(could == '1', probe.allowed) << probe.what;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(report[0]);
  ::close(resume[1]);
}

TEST(PrivsepConfine, DescribesWhatTheKernelGave) {
  EXPECT_EQ(describe({true, 3, true}), "account tarsel-kiv-worker, Landlock ABI 3, system call filter on");
  EXPECT_EQ(describe({false, 0, true}),
            "account unchanged (not root), Landlock not offered, system call filter on");
}

}  // namespace
}  // namespace kiv::privsep
