#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() with the POSIX signals
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "privsep/confine.hpp"
#include "privsep/landlock.hpp"
#include "privsep/sanitizer_build.hpp"
#include "privsep/syscall_filter.hpp"
#include "testutil/outside_process.hpp"
#include "testutil/sandbox.hpp"
#include "util/fd.hpp"

namespace kiv::privsep {
namespace {
using kiv::testing::connectUnix;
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
    auto confined = confineWorker(ids, monitor);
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

bool makesSocket(int domain, int type, int protocol) {
  Fd socket(::socket(domain, type | SOCK_CLOEXEC, protocol));
  return socket.valid();
}

// Each layer of the confinement on its own, and all of it, as the worker
// does: 's' when the layer holds with Landlock's scoping, 'u' without it.
enum class Layer { Landlock, Filter, Whole };

char confineBy(Layer layer, const std::optional<WorkerIds>& ids, pid_t monitor) {
  switch (layer) {
    case Layer::Landlock: {
      auto given = restrictWithLandlock();
      return !given ? 'f' : given->scoped ? 's' : 'u';
    }
    case Layer::Filter:
      return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && installSyscallFilter() ? 's' : 'f';
    case Layer::Whole: {
      auto confined = confineWorker(ids, monitor);
      return !confined ? 'f' : confined->landlockScoped ? 's' : 'u';
    }
  }
  return 'f';
}

const char* layerName(Layer layer) {
  switch (layer) {
    case Layer::Landlock:
      return "Landlock alone";
    case Layer::Filter:
      return "the filter alone";
    case Layer::Whole:
      return "the whole confinement";
  }
  return "";
}

enum Expect { Allowed, Refused, Either };

// What two layers let through together.
Expect both(Expect first, Expect second) {
  if (first == Refused || second == Refused) return Refused;
  if (first == Allowed && second == Allowed) return Allowed;
  return Either;
}

// Runs `attempts` in a child confined by `layer`: how it confined itself,
// then '1' for each attempt that went through.
std::string attemptConfined(Layer layer, const std::vector<std::function<bool()>>& attempts) {
  std::optional<WorkerIds> ids;
  if (::geteuid() == 0) ids = lookupWorkerAccount().value();
  int report[2];
  if (::pipe(report) != 0) return "";
  const pid_t monitor = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string answers(1, confineBy(layer, ids, monitor));
    for (const auto& attempt : attempts) answers += attempt() ? '1' : '0';
    [[maybe_unused]] auto written = ::write(report[1], answers.data(), answers.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string answers;
  char buffer[64];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) answers.append(buffer, n);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return answers;
}

// No way out to another process: no unix socket of its own (a listener of
// another account would take the operator's terminal or the channel from
// it), no netlink, no signal. Each layer is seen on its own, so that losing
// one shows even where the other still holds.
TEST(PrivsepConfine, TheWorkerReachesNoOtherProcess) {
  kiv::testing::ensureWorkerAccount();
  const kiv::testing::OutsideProcesses outside;
  struct Probe {
    const char* what;
    std::function<bool()> attempt;
    Expect landlock;  // where the kernel scopes; Either without scoping
    Expect filter;
  };
  const std::vector<Probe> probes = {
      {"make a unix socket", [] { return makesSocket(AF_UNIX, SOCK_STREAM, 0); }, Either, Refused},
      {"connect to an abstract unix socket", [&] { return connectUnix(outside.socketName(), true).valid(); },
       Refused, Refused},
      {"connect to a path unix socket", [&] { return connectUnix(outside.socketName(), false).valid(); },
       Either, Refused},
      {"open a netlink socket", [] { return makesSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }, Either,
       Refused},
      // The sanitizer build's filter lets kill through for the leak checker.
      {"signal another process of the account", [&] { return ::kill(outside.bystander(), 0) == 0; }, Refused,
       kSanitizerBuild ? Allowed : Refused},
      {"make a socket pair as libcurl's resolver does",
       [] {
         int pair[2];
         if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
         ::close(pair[0]);
         ::close(pair[1]);
         return true;
       },
       Allowed, Allowed},
  };
  std::vector<std::function<bool()>> attempts;
  for (const Probe& probe : probes) {
    // Unconfined, each refusal below is the sandbox's.
    EXPECT_TRUE(probe.attempt()) << "unconfined: " << probe.what;
    attempts.push_back(probe.attempt);
  }
  for (Layer layer : {Layer::Landlock, Layer::Filter, Layer::Whole}) {
    const std::string answers = attemptConfined(layer, attempts);
    ASSERT_EQ(answers.size(), probes.size() + 1) << layerName(layer);
    ASSERT_NE(answers[0], 'f') << "the child could not confine itself: " << layerName(layer);
    const bool scoped = answers[0] == 's';
    for (std::size_t i = 0; i < probes.size(); ++i) {
      const Probe& probe = probes[i];
      const Expect landlock = scoped || probe.landlock == Allowed ? probe.landlock : Either;
      const Expect expect = layer == Layer::Landlock ? landlock
                            : layer == Layer::Filter ? probe.filter
                                                     : both(landlock, probe.filter);
      if (expect == Either) continue;
      EXPECT_EQ(answers[i + 1] == '1', expect == Allowed) << probe.what << ", " << layerName(layer);
    }
  }
}

// The worker ends with its monitor (the end-to-end tests kill one); a
// monitor that ended before the worker could tie itself to it is seen, and
// the worker does not go on alone.
// Standard output as a script's log opened for appending, while `run`
// runs: it shares that open file with the worker, as kiv's caller does.
template <typename Run>
void withStandardOutputOn(int shared, Run run) {
  std::fflush(stdout);
  Fd saved(::dup(STDOUT_FILENO));
  ASSERT_TRUE(saved.valid());
  ASSERT_EQ(::dup2(shared, STDOUT_FILENO), STDOUT_FILENO);
  run();
  ::dup2(saved.get(), STDOUT_FILENO);
}

// The standard streams are open files the worker shares with whatever
// started kiv: it may write to them and ask how they are, but not change
// them for the others (flags, locks, offset), nor copy them out of the
// filter's sight. Its own descriptors it may make non-blocking, as libcurl does.
TEST(PrivsepConfine, TheWorkerLeavesTheStandardStreamsAsItFoundThem) {
  kiv::testing::ensureWorkerAccount();
  TempDir dir;
  const std::string log = (dir.path() / "runs.log").string();
  kiv::testing::writeFile(log, "run 1\n");
  Fd shared(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(shared.valid());
  ASSERT_EQ(::lseek(shared.get(), 0, SEEK_END), 6);
  const int flags = ::fcntl(shared.get(), F_GETFL);
  const auto ownPipe = [](auto change) {
    int ends[2];
    if (::pipe(ends) != 0) return false;
    const bool changed = change(ends[0]);
    ::close(ends[0]);
    ::close(ends[1]);
    return changed;
  };
  int on = 1;
  struct Case {
    const char* what;
    std::function<bool()> attempt;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"make it non-blocking", [&] { return ::fcntl(1, F_SETFL, flags | O_NONBLOCK) == 0; }, false},
      {"stop appending", [&] { return ::fcntl(1, F_SETFL, flags & ~O_APPEND) == 0; }, false},
      {"make it non-blocking with ioctl", [&] { return ::ioctl(1, FIONBIO, &on) == 0; }, false},
      {"name it with high bits set",
       [&] { return ::syscall(SYS_fcntl, (1UL << 32) | 1UL, F_SETFL, flags | O_NONBLOCK) == 0; }, false},
      {"lock it",
       [] {
         struct flock lock {};
         lock.l_type = F_WRLCK;
         lock.l_whence = SEEK_SET;
         return ::fcntl(1, F_OFD_SETLK, &lock) == 0;
       },
       false},
      {"move its offset", [] { return ::lseek(1, 0, SEEK_SET) == 0; }, false},
      {"write at an offset", [] { return ::pwrite(1, "FORGED", 6, 0) == 6; }, false},
      {"copy it", [] { return ::dup(1) >= 0; }, false},
      {"copy it onto a number", [] { return ::dup2(1, 40) >= 0; }, false},
      {"copy it with fcntl", [] { return ::fcntl(1, F_DUPFD_CLOEXEC, 40) >= 0; }, false},
      {"bind a socket",
       [] {
         Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
         sockaddr_in any{};
         any.sin_family = AF_INET;
         return socket.valid() && ::bind(socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
       },
       false},
      {"write to it", [] { return ::write(1, "out\n", 4) == 4; }, true},
      {"ask how it is", [] { return ::fcntl(1, F_GETFL) >= 0; }, true},
      {"make its own pipe non-blocking",
       [&] { return ownPipe([](int fd) { return ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0; }); }, true},
      {"make its own pipe non-blocking with ioctl",
       [&] { return ownPipe([&](int fd) { return ::ioctl(fd, FIONBIO, &on) == 0; }); }, true},
      {"copy its own pipe",
       [&] { return ownPipe([](int fd) { return Fd(::dup(fd)).valid(); }); }, true},
  };
  std::vector<std::function<bool()>> attempts;
  for (const auto& c : cases) attempts.push_back(c.attempt);
  std::string answers;
  withStandardOutputOn(shared.get(), [&] { answers = attemptConfined(Layer::Whole, attempts); });
  ASSERT_EQ(answers.size(), cases.size() + 1) << answers;
  ASSERT_NE(answers[0], 'f') << "the child could not confine itself";
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(answers[i + 1] == '1', cases[i].allowed) << cases[i].what;

  // Seen from the caller's side: the same flags and offset, no lock, and
  // only what the worker wrote, appended.
  EXPECT_EQ(::fcntl(shared.get(), F_GETFL), flags);
  EXPECT_EQ(::lseek(shared.get(), 0, SEEK_CUR), 10);
  EXPECT_EQ(kiv::testing::readFile(log), "run 1\nout\n");
  Fd other(::open(log.c_str(), O_WRONLY | O_CLOEXEC));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(other.get(), F_OFD_SETLK, &lock), 0) << "no lock is left on it";
}

TEST(PrivsepConfine, AWorkerWhoseMonitorEndedFirstDoesNotConfineItselfToGoOn) {
  kiv::testing::ensureWorkerAccount();
  std::optional<WorkerIds> ids;
  if (::geteuid() == 0) ids = lookupWorkerAccount().value();
  int go[2], report[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t monitor = ::fork();
  ASSERT_GE(monitor, 0);
  if (monitor == 0) {
    const pid_t self = ::getpid();
    if (::fork() == 0) {
      char started = 0;
      [[maybe_unused]] auto r = ::read(go[0], &started, 1);
      const char confined = confineWorker(ids, self) ? 'c' : 'f';
      [[maybe_unused]] auto w = ::write(report[1], &confined, 1);
      ::_exit(0);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(monitor, &status, 0), monitor);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  char confined = 0;
  ASSERT_EQ(::read(report[0], &confined, 1), 1);
  EXPECT_EQ(confined, 'f');
  for (int fd : {go[0], go[1], report[0]}) ::close(fd);
}

TEST(PrivsepConfine, DescribesWhatTheKernelGave) {
  EXPECT_EQ(describe({.dropped = true, .landlockAbi = 11, .landlockScoped = true, .syscallFilter = true}),
            "account tarsel-kiv-worker, Landlock ABI 11 (files, abstract unix sockets, signals), system call "
            "filter on");
  EXPECT_EQ(describe({.dropped = true, .landlockAbi = 3, .syscallFilter = true}),
            "account tarsel-kiv-worker, Landlock ABI 3 (files only), system call filter on");
  EXPECT_EQ(describe({.dropped = false, .landlockAbi = 0, .syscallFilter = true}),
            "account unchanged (not root), Landlock not offered, system call filter on");
}

}  // namespace
}  // namespace kiv::privsep
