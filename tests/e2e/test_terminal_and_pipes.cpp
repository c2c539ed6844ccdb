/*
 * Runs the same commands with standard error on a terminal, with both streams on pipes, and with
 * standard output closed, and compares what is printed, logged and stored. The connect tests talk
 * to the simulated Drovik of the base fixture. The lock test plays the other process itself: it
 * holds the lock while the child waits, then lets go, either on seeing the announcement or after a
 * delay.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "commands/hooks.hpp"
#include "net/certificate.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/stdio_runs.hpp"
#include "testutil/text_checks.hpp"

// What depends on where the standard streams lead: progress lines only on a
// terminal, and a closed output pipe that must not stop a run half way.
namespace kiv::testing {
namespace {

using kiv::testing::contains;

class TerminalAndPipes : public ConnectTest {
 protected:
  // Pins the simulator's certificate through the environment, so that a first connect needs no
  // "yes" on standard input.
  std::map<std::string, std::string> pinnedEnv() const {
    auto env = sandbox_.env();
    env["KIV_DROVIK_FINGERPRINT"] = net::certificateFingerprint(sim_.certificate().get());
    return env;
  }
  std::string log() const { return readFile(sandbox_.logFile()); }
};

TEST_F(TerminalAndPipes, ProgressLinesOnATerminalAndNeverOnAPipe) {
  auto onTerminal = runWithTerminalStderr(KIV_SANDBOX_BIN, connectArgs({"--mqtt"}), pinnedEnv());
  ASSERT_EQ(onTerminal.status, 0) << onTerminal.out << onTerminal.terminal;
  ASSERT_TRUE(contains(onTerminal.out, "Successfully connected")) << onTerminal.out;
  const auto packageSize = std::filesystem::file_size(sandbox_.file("/opt/tarsel/kiv/plugin.zip"));
  // The lines end in \r\n because a terminal turns each newline into that pair. The explicit
  // std::string is needed: a braced list in a range-for must have elements of one type.
  for (const std::string& line :
       {"Logging in to Drovik at " + sim_.url() + " as administrator@System...\r\n",
        std::string("Registering the extension over MQTT...\r\n"),
        "Creating or updating the service account kiv-svc_1 and replacing the UI plugin (" +
            std::to_string(packageSize) + " bytes)...\r\n"}) {
    EXPECT_TRUE(contains(onTerminal.terminal, line)) << onTerminal.terminal;
  }
  EXPECT_FALSE(contains(onTerminal.out, "Logging in")) << "progress never goes to standard output";

  auto onPipe = runProgram(KIV_SANDBOX_BIN, connectArgs({"--mqtt"}), pinnedEnv());
  EXPECT_EQ(onPipe.status, 0);
  EXPECT_TRUE(contains(onPipe.out, "Successfully connected")) << onPipe.out;
  EXPECT_EQ(onPipe.err, "");
}

// The configuration lock held by another process: on a terminal the wait is
// announced at once with the holder's process id; on a pipe nothing is said.
TEST_F(TerminalAndPipes, BusyLockIsReportedAtOnceOnATerminal) {
  const std::string lockPath = sandbox_.file(std::string(kConfigLockFile)).string();
  // Locks the whole file, since l_start and l_len stay 0 and a length of 0 reaches to the end.
  // Such locks belong to the process: the child is kept out, and closing any descriptor of this
  // file in the test process releases the lock.
  auto holdLock = [&lockPath] {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd, F_SETLK, &request), 0);
    return fd;
  };

  int held = holdLock();
  const std::string announced = "held by process " + std::to_string(::getpid());
  auto onTerminal = runWithTerminalStderr(KIV_SANDBOX_BIN, {"args", "list"}, sandbox_.env(),
                                          [&](const std::string& terminal) {
                                            // The callback may see the announcement more than
                                            // once; setting held to -1 keeps it from closing the
                                            // descriptor a second time.
                                            if (held >= 0 && contains(terminal, announced)) {
                                              ::close(held);  // lets the waiting run go on
                                              held = -1;
                                            }
                                          });
  // Without the announcement the lock is still held here and has to go before the second half
  // takes it anew.
  if (held >= 0) ::close(held);
  EXPECT_EQ(onTerminal.status, 0) << onTerminal.terminal;
  EXPECT_TRUE(contains(onTerminal.terminal, "Waiting up to 30s for the configuration lock, " + announced + "...\r\n"))
      << onTerminal.terminal;
  EXPECT_TRUE(contains(onTerminal.out, " Arguments ")) << onTerminal.out;

  held = holdLock();
  // A silent run gives no sign to react to, so the lock is released by time, half a second after
  // the thread starts.
  std::thread release([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(held);
  });
  auto onPipe = sandbox_.run({"args", "list"});
  // The thread uses held by reference and must be joined before it is destroyed, or std::terminate
  // is called.
  release.join();
  EXPECT_EQ(onPipe.status, 0);
  EXPECT_EQ(onPipe.err, "");
}

// A closed output (a dropped session) when the run has already changed
// Drovik: the run finishes, stores the new token and logs the failed print.
TEST_F(TerminalAndPipes, ClosedOutputPipeDoesNotStopConnectHalfWay) {
  auto first = connect({"--mqtt"}, "yes\n");
  ASSERT_TRUE(contains(first.out, "Successfully connected")) << first.out;
  const std::regex tokenLine("kiv\\.drovik-endpoint\\.mqtt\\.ext-token=[^\n]*\n");
  std::smatch before;
  // The match points into this string, which therefore has to stay alive until before.str() is
  // read near the end.
  const std::string runtimeBefore = runtimeFile();
  ASSERT_TRUE(std::regex_search(runtimeBefore, before, tokenLine));

  auto closed = runWithClosedStdout(KIV_SANDBOX_BIN, connectArgs({"--mqtt"}), sandbox_.env());

  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.err, "");
  EXPECT_TRUE(contains(log(), "\"msg\":\"Failed to print drovik model\"")) << log();
  // This entry shows that the run went on to its saving step after the print had failed.
  EXPECT_TRUE(contains(log(), "\"msg\":\"postSaving\""));
  const std::string runtimeAfter = runtimeFile();
  std::smatch after;
  ASSERT_TRUE(std::regex_search(runtimeAfter, after, tokenLine));
  EXPECT_NE(after.str(), before.str()) << "the token of the new extension is stored";
  std::string shown = sandbox_.run({"show", "-s"}).out;
  // A changed token alone could be any text. Looking for one of the simulator's own tokens in the
  // output of show proves that the stored one was really issued.
  bool issuedNow = sim_.withRegistration([&shown](sim::RegistrationState& state) {
    for (const auto& [token, urn] : state.extensionTokens) {
      if (contains(shown, token)) return true;
    }
    return false;
  });
  EXPECT_TRUE(issuedNow) << shown;
}

}  // namespace
}  // namespace kiv::testing
