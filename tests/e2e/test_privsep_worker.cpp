#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() with the POSIX signals
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "privsep/sanitizer_build.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/fault_tools.hpp"
#include "testutil/outside_process.hpp"
#include "testutil/owner_relay.hpp"
#include "testutil/text_checks.hpp"
#include "util/fd.hpp"

namespace kiv::testing {
namespace {

struct FileState {
  std::string bytes;
  ino_t inode = 0;
  bool operator==(const FileState&) const = default;
};

FileState stateOf(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {readFile(path), st.st_ino};
}

class PrivsepWorker : public ConnectTest {
 protected:
  RunResult run(const std::vector<std::string>& args, const std::string& input,
                std::map<std::string, std::string> extra) const {
    auto env = sandbox_.env();
    env.insert(extra.begin(), extra.end());
    return runProgram(KIV_SANDBOX_BIN, args, env, input);
  }
  // A first connect, so that the runtime file holds encrypted values that a
  // second save would write anew.
  void connectOnce() {
    auto first = connect({"--mqtt"}, "yes\n");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
  }
};

TEST_F(PrivsepWorker, EveryDrovikConnectionOfConnectIsTheConfinedWorkers) {
  OwnerRecordingRelay relay(sim_.port());
  auto args = connectArgs({"--mqtt"});
  args[1] = "--url=https://127.0.0.1:" + std::to_string(relay.port()) + "/";
  auto result = sandbox_.run(args, "yes\n");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "Successfully connected and configured with Drovik for Lumtra.\n"));
  expectConfinedWorkers(relay.owners());
  EXPECT_TRUE(contains(readFile(sandbox_.logFile()), "\"msg\":\"Worker confined\""));
}

// Whether the kernel's Landlock scopes signals (ABI 6 on).
bool landlockScopes() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 6;
}

// The sandbox build's hook tries, inside the confined worker, what a
// compromised parser would: each attempt is refused and the run goes on.
TEST_F(PrivsepWorker, TheWorkerCannotReadSecretsCreateFilesExecuteTraceOrReachOthers) {
  const OutsideProcesses outside;
  auto result = run(connectArgs({"--mqtt"}), "yes\n",
                    {{"KIV_TEST_WORKER", "probe"},
                     {"KIV_TEST_PROBE_SOCKET", outside.socketName()},
                     {"KIV_TEST_PROBE_PID", std::to_string(outside.bystander())}});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  const bool traceAllowed = privsep::kSanitizerBuild && !runningAsRoot();
  // The sanitizer build's filter lets kill through; only scoping refuses it then.
  const bool signalAllowed = privsep::kSanitizerBuild && !landlockScopes();
  for (const std::string probe :
       {"read /etc/shadow", "create a file", "execute /bin/true", "trace the monitor",
        "connect to an abstract unix socket", "connect to a path unix socket",
        "pass a descriptor to another process", "signal another process of the account"}) {
    if (probe == "trace the monitor" && traceAllowed) continue;
    if (probe == "signal another process of the account" && signalAllowed) continue;
    EXPECT_TRUE(contains(result.err, "worker probe " + probe + ": refused (")) << probe << "\n" << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox_.root() / "worker-made"));
  EXPECT_FALSE(outside.listenerReached());
  if (!signalAllowed) EXPECT_TRUE(outside.bystanderAlive());
  EXPECT_TRUE(contains(result.out, "Successfully connected and configured with Drovik for Lumtra.\n"));
}

// The worker deaf to the operator's Ctrl-C, a hangup and a polite end: it
// still ends with its monitor, however the monitor ends.
TEST_F(PrivsepWorker, TheWorkerEndsWithItsMonitor) {
  for (int signal : {SIGKILL, SIGTERM}) {
    auto env = sandbox_.env();
    env["KIV_TEST_WORKER"] = "ignore-signals";
    const ChildExec exec(KIV_SANDBOX_BIN, {"k8s-cluster", "list"}, env);
    int errors[2];
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    const pid_t monitor = ::fork();
    ASSERT_GE(monitor, 0);
    if (monitor == 0) {
      const int nothing = ::open("/dev/null", O_RDWR);
      ::dup2(nothing, STDIN_FILENO);
      ::dup2(nothing, STDOUT_FILENO);
      ::dup2(errors[1], STDERR_FILENO);
      exec.run();
    }
    ::close(errors[1]);
    kiv::Fd fromRun(errors[0]);
    // Mid-run: the worker is confined and has said who it is.
    std::string err;
    const std::string said = "worker ignores SIGINT, SIGHUP and SIGTERM: pid ";
    while (!contains(err, said) || err.find('\n', err.find(said)) == std::string::npos) {
      pollfd readable{fromRun.get(), POLLIN, 0};
      char buffer[4096];
      const ssize_t got = ::poll(&readable, 1, 30'000) > 0 ? ::read(fromRun.get(), buffer, sizeof buffer) : 0;
      ASSERT_GT(got, 0) << "the worker never said it ignores the signals: " << err;
      err.append(buffer, static_cast<std::size_t>(got));
    }
    const pid_t worker = static_cast<pid_t>(std::stol(err.substr(err.find(said) + said.size())));
    kiv::Fd watch(static_cast<int>(::syscall(SYS_pidfd_open, worker, 0)));
    ASSERT_TRUE(watch) << "the worker " << worker << " is already gone";

    ASSERT_EQ(::kill(monitor, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(monitor, &status, 0), monitor);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    pollfd ended{watch.get(), POLLIN, 0};
    const bool gone = ::poll(&ended, 1, 10'000) == 1;
    EXPECT_TRUE(gone) << "the worker outlived its monitor, ended by " << strsignal(signal);
    if (!gone) ::syscall(SYS_pidfd_send_signal, watch.get(), SIGKILL, nullptr, 0);
    EXPECT_TRUE(lockFree(sandbox_)) << strsignal(signal);
  }
}

// A lying worker (the hook speaks for it before the action runs): one line,
// a failed run, the files as they were, the lock free.
TEST_F(PrivsepWorker, TheMonitorRefusesALyingWorkerAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(connectOnce());
  const FileState before = stateOf(sandbox_.runtimeFile());
  struct Case {
    const char* mode;
    const char* reason;
    bool connects = false;  // as connect, whose records the worker may change, instead of k8s-cluster
    const char* saved = "nothing was saved";
  };
  const Case cases[] = {
      {"oversized", "a message is larger than 65536 bytes"},
      {"truncated", "a message announces 4 bytes and carries 0"},
      {"unknown", "a message of unknown type 77"},
      {"outside", "the worker asked for the plugin package, which k8s-cluster does not use"},
      {"flood", "a text of the worker is longer than 67108864 bytes"},
      {"descriptor", "the worker sent a descriptor, which it never does"},
      {"empty-message", "a message is empty"},
      {"changed-record", "the worker handed back a changed Drovik record, which k8s-cluster does not change"},
      {"exit-zero-failure", "the worker's outcome claims a failure with exit status 0"},
      {"forged-record",
       "the worker's Drovik record cannot be stored: the value of kiv.drovik-endpoint.url holds a control "
       "character",
       true},
      {"trust-flood", "the worker recorded accepted servers for more origins than connect talks to", true,
       "only the accepted certificates were recorded"},
  };
  for (const Case& c : cases) {
    auto result = run(c.connects ? connectArgs({"--mqtt"}) : std::vector<std::string>{"k8s-cluster", "list"},
                      "", {{"KIV_TEST_WORKER", c.mode}});
    EXPECT_EQ(result.status, 1) << c.mode;
    EXPECT_EQ(result.err, std::string("the worker process was stopped: ") + c.reason + "; " + c.saved + "\n")
        << c.mode;
    EXPECT_EQ(result.out, "") << c.mode;
    EXPECT_TRUE(stateOf(sandbox_.runtimeFile()) == before) << c.mode;
    EXPECT_TRUE(lockFree(sandbox_)) << c.mode;
  }
  EXPECT_FALSE(contains(readFile(sandbox_.logFile()), "forged"));
  const std::string trust = readFile(sandbox_.file("/etc/KIVTrust"));
  EXPECT_TRUE(contains(trust, "https://flood2.example:443=")) << trust;
  EXPECT_FALSE(contains(trust, "https://flood3.example:443")) << trust;
}

// Root prints the worker's error as the terminal sink shows outside text.
TEST_F(PrivsepWorker, RootShowsTheControlBytesOfTheWorkersErrorAsEscapes) {
  for (bool scripted : {false, true}) {
    std::map<std::string, std::string> env = {{"KIV_TEST_WORKER", "control-error"}};
    if (scripted) env["KIV_STRICT_EXIT"] = "1";
    auto result = run({"k8s-cluster", "list"}, "", env);
    EXPECT_EQ(result.status, 1);
    const std::string shown = result.out + result.err;
    EXPECT_TRUE(contains(shown, "failed \\x1b]0;title\\a\\x1b[2J\\u009b31m")) << shown;
    EXPECT_FALSE(contains(shown, "\x1b")) << shown;
  }
}

// The worker shares the standard streams' open files with what runs after
// kiv (the operator's shell): file status flags it set there do not outlive it.
// set-address without its flags ends in the worker before any request, so
// that no run here reaches whatever listens on the management port.
TEST_F(PrivsepWorker, FlagsTheWorkerSetsOnTheStandardStreamsDoNotOutliveIt) {
  auto flagsAfter = [&](const char* mode) {
    auto env = sandbox_.env();
    env["KIV_TEST_WORKER"] = mode;
    auto result = runProgram(
        "/bin/sh",
        {"-c", "\"$0\" k8s-cluster set-address; /bin/cat /proc/$$/fdinfo/0 /proc/$$/fdinfo/1 /proc/$$/fdinfo/2",
         KIV_SANDBOX_BIN},
        env, "");
    std::vector<std::string> flags;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("flags:")) flags.push_back(line);
    }
    return flags;
  };
  const std::vector<std::string> honest = flagsAfter("");
  EXPECT_EQ(honest.size(), 3U);
  EXPECT_EQ(flagsAfter("nonblocking-streams"), honest);
}

// Root records the certificate the operator accepted while the worker
// runs: a worker killed after that does not claim that nothing was saved.
TEST_F(PrivsepWorker, AWorkerKilledAfterTheCertificateWasRecordedSaysSo) {
  const std::filesystem::path trust = sandbox_.file("/etc/KIVTrust");
  std::set<bool> seen;
  for (int line = 1; line <= 8; ++line) {
    std::filesystem::remove(trust);
    const std::string mode = "kill-at-log=" + std::to_string(line);
    auto result = run(connectArgs({"--mqtt"}), "yes\n", {{"KIV_TEST_WORKER", mode}});
    const bool recorded = std::filesystem::exists(trust);
    seen.insert(recorded);
    EXPECT_TRUE(result.err.ends_with(recorded ? "; only the accepted certificates were recorded\n"
                                              : "; nothing was saved\n"))
        << mode << "\n"
        << result.err;
  }
  EXPECT_EQ(seen.size(), 2U) << "no kill fell on both sides of the record";
}

// A worker killed at moments of connect: before it asked anything, after
// the certificate, amid Drovik's exchanges, before its outcome; or crashing.
TEST_F(PrivsepWorker, AWorkerKilledDuringConnectLeavesTheFilesWholeAndTheLockFree) {
  ASSERT_NO_FATAL_FAILURE(connectOnce());
  const FileState runtime = stateOf(sandbox_.runtimeFile());
  const FileState system = stateOf(sandbox_.systemFile());
  struct Case {
    const char* mode;
    const char* end;
    int strictStatus;
  };
  const Case cases[] = {
      {"kill-at-log=1", "was ended by signal 9 (Killed) before it finished", 75},
      {"kill-at-log=3", "was ended by signal 9 (Killed) before it finished", 75},
      {"kill-at-log=10", "was ended by signal 9 (Killed) before it finished", 75},
      {"kill-at-log=25", "was ended by signal 9 (Killed) before it finished", 75},
      {"kill-before-outcome", "was ended by signal 9 (Killed) before it finished", 75},
      {"segv", " before it finished", 1},
      // Alive but silent without its channel: the monitor ends it, which is
      // no kill from outside that a retry could outlast.
      {"close-channel", "closed its channel before it finished", 1},
  };
  for (const Case& c : cases) {
    for (bool strict : {false, true}) {
      std::map<std::string, std::string> env = {{"KIV_TEST_WORKER", c.mode}};
      if (strict) env["KIV_STRICT_EXIT"] = "1";
      auto result = run(connectArgs({"--mqtt"}), "yes\n", env);
      EXPECT_EQ(result.status, strict ? c.strictStatus : 1) << c.mode;
      EXPECT_TRUE(contains(result.err, std::string(c.end) + "; nothing was saved\n")) << c.mode << result.err;
      EXPECT_TRUE(stateOf(sandbox_.runtimeFile()) == runtime) << c.mode;
      EXPECT_TRUE(stateOf(sandbox_.systemFile()) == system) << c.mode;
      EXPECT_TRUE(lockFree(sandbox_)) << c.mode;
      EXPECT_TRUE(sandbox_.systemctlCalls().empty() || sandbox_.systemctlCalls().size() == 0) << c.mode;
    }
  }
  auto after = connect({"--mqtt"}, "yes\n");
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_TRUE(contains(after.out, "Successfully connected and configured with Drovik for Lumtra.\n"));
}

}  // namespace
}  // namespace kiv::testing
