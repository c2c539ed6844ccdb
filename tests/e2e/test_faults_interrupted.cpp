#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "testutil/fault_tools.hpp"
#include "testutil/text_checks.hpp"

// Runs that save, killed with SIGKILL as they enter each sync, rename and
// unlink of their run (strace's fault injection, so every such moment is hit
// once, in a fixed order): whatever the moment, each configuration file is
// the old one or the new one, whole, and the stored secrets stay readable.
namespace kiv::testing {
namespace {
namespace fs = std::filesystem;

// The calls that separate the steps of a save: the temporary file synced,
// put in place, its directory synced; a key change's pending file removed.
const std::vector<std::string> kSaveCalls = {"fsync", "renameat", "renameat2", "rename", "unlinkat"};

class InterruptedSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareConfiguredSandbox(sandbox);
    system_ = readFile(sandbox.systemFile());
    runtime_ = readFile(sandbox.runtimeFile());
  }

  fs::path etc() const { return sandbox.file("/etc"); }

  // The files as SetUp left them, with nothing a killed run left beside them.
  void restore() {
    for (const auto& name : filesStartingWith(etc(), ".KIV")) fs::remove(etc() / name);
    fs::remove(sandbox.file("/etc/KIVEnvironments.new"));
    writeFile(sandbox.systemFile(), system_);
    writeFile(sandbox.runtimeFile(), runtime_);
  }

  std::map<std::string, std::string> tracedEnv() const {
    auto vars = sandbox.env();
    // LeakSanitizer cannot run under ptrace and would fail a traced run at exit.
    const char* asan = std::getenv("ASAN_OPTIONS");
    vars["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    return vars;
  }

  RunResult traced(const std::vector<std::string>& straceArgs, const std::vector<std::string>& args,
                   const std::string& input) const {
    std::vector<std::string> command = {"strace", "-f"};
    command.insert(command.end(), straceArgs.begin(), straceArgs.end());
    command.push_back(KIV_SANDBOX_BIN);
    command.insert(command.end(), args.begin(), args.end());
    return runProgram("/usr/bin/env", command, tracedEnv(), input);
  }

  // Every moment of an undisturbed run at which one of kSaveCalls begins, as
  // strace faults ("fsync:when=2"), in the order of the calls.
  std::vector<std::string> saveMoments(const std::vector<std::string>& args, const std::string& input) {
    const fs::path trace = sandbox.file("/trace");
    std::string calls;
    for (const auto& call : kSaveCalls) calls += (calls.empty() ? "" : ",") + call;
    auto run = traced({"-o", trace.string(), "-e", "trace=" + calls}, args, input);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, int> seen;
    std::vector<std::string> moments;
    std::ifstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      for (const auto& call : kSaveCalls) {
        if (contains(line, " " + call + "(") || line.starts_with(call + "("))
          moments.push_back(call + ":when=" + std::to_string(++seen[call]));
      }
    }
    fs::remove(trace);
    restore();
    std::cout << "[ moments  ] " << ::testing::PrintToString(moments) << "\n";
    return moments;
  }

  // Runs `args` killed as it enters the call of `moment`.
  void runKilledAt(const std::string& moment, const std::vector<std::string>& args, const std::string& input) {
    auto run = traced({"-o", "/dev/null", "-e", "inject=" + moment + ":signal=SIGKILL"}, args, input);
    EXPECT_EQ(run.status, 128 + SIGKILL) << "not killed at " << moment << ": " << run.out << run.err;
  }

  // `show --show-password` must find a fitting key and the secret.
  void expectSecretReadable(const std::string& when) {
    auto show = sandbox.run({"show", "--show-password"});
    EXPECT_FALSE(contains(show.out, "does not match")) << when << ": " << show.out;
    EXPECT_TRUE(contains(show.out, kFaultSecret)) << when << ": " << show.out;
  }

  Sandbox sandbox;
  std::string system_, runtime_;
};

TEST_F(InterruptedSaves, ArgsSetLeavesTheOldOrTheNewRuntimeFile) {
  const std::vector<std::string> args = {"args", "set", "--k", "added", "--v", std::string(5000, 'v') + "end"};
  const auto moments = saveMoments(args, "");
  // What an undisturbed run writes: the old settings with the argument added.
  ASSERT_EQ(sandbox.run(args).status, 0);
  const std::string saved = withoutCiphertexts(readFile(sandbox.runtimeFile()));
  ASSERT_NE(saved, withoutCiphertexts(runtime_));
  restore();
  // The temporary file synced, put in place, its directory synced.
  ASSERT_GE(moments.size(), 3U) << ::testing::PrintToString(moments);
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment);
    runKilledAt(moment, args, "");
    const std::string left = withoutCiphertexts(readFile(sandbox.runtimeFile()));
    EXPECT_TRUE(left == withoutCiphertexts(runtime_) || left == saved) << "torn runtime file:\n" << left;
    expectSecretReadable(moment);
    restore();
  }
}

// Killed anywhere in the change of both files' key, in particular between
// replacing the system file and rewriting the runtime file, the next run
// still finds a key that opens the stored secrets.
TEST_F(InterruptedSaves, InitLeavesAUsableKeyForTheStoredSecrets) {
  const std::vector<std::string> args = {"init"};
  const auto moments = saveMoments(args, "yes\n");
  // The pending runtime file, the system file and the runtime file, each
  // synced, put in place and its directory synced; the pending file removed.
  ASSERT_GE(moments.size(), 10U) << ::testing::PrintToString(moments);
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment);
    runKilledAt(moment, args, "yes\n");
    expectSecretReadable(moment);
    restore();
  }
}

}  // namespace
}  // namespace kiv::testing
