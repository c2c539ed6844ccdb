#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "testutil/fault_tools.hpp"

// Runs that save, killed with SIGKILL at random moments: whatever the moment,
// each configuration file is the old one or the new one, whole, and the
// stored secrets stay readable.
namespace kiv::testing {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class InterruptedSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareConfiguredSandbox(sandbox);
    std::cout << "[ seed     ] KIV_FAULT_SEED=" << random.seed() << "\n";
  }

  // How long one undisturbed run takes, so that the kills spread over all of
  // its stages (start, load, save) and a little beyond.
  std::chrono::microseconds spanOf(const std::vector<std::string>& args, const std::string& input) {
    auto start = std::chrono::steady_clock::now();
    Child child(KIV_SANDBOX_BIN, args, sandbox.env(), input);
    EXPECT_EQ(child.wait(), 0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  }

  // Starts a run and kills it after a random part of `span`; true when the
  // kill came before the run had ended.
  bool runAndKill(const std::vector<std::string>& args, const std::string& input,
                  std::chrono::microseconds span) {
    Child child(KIV_SANDBOX_BIN, args, sandbox.env(), input);
    ::usleep(static_cast<useconds_t>(random.below(static_cast<std::uint64_t>(span.count()) * 5 / 4 + 1)));
    child.kill(SIGKILL);
    return child.wait() == 128 + SIGKILL;
  }

  // `show --show-password` must find a fitting key and the secret.
  void expectSecretReadable(const std::string& when) {
    auto show = sandbox.run({"show", "--show-password"});
    EXPECT_FALSE(contains(show.out, "does not match")) << when << ": " << show.out;
    EXPECT_TRUE(contains(show.out, kFaultSecret)) << when << ": " << show.out;
  }

  Sandbox sandbox;
  FaultRandom random;
};

TEST_F(InterruptedSaves, ArgsSetLeavesTheOldOrTheNewRuntimeFile) {
  auto span = spanOf({"args", "set", "--k", "warmup", "--v", "0"}, "");
  constexpr int kRounds = 40;
  int killed = 0, changed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "key" + std::to_string(round);
    const std::string value = std::string(static_cast<size_t>(round) * 97, 'v') + "end";
    const std::string before = readFile(sandbox.runtimeFile());
    killed += runAndKill({"args", "set", "--k", key, "--v", value}, "", span) ? 1 : 0;

    const std::string after = readFile(sandbox.runtimeFile());
    if (after == before) continue;
    ++changed;
    // Changed, so it must be exactly what an undisturbed run writes: the old
    // settings with this one argument added.
    Sandbox twin;
    writeFile(twin.systemFile(), readFile(sandbox.systemFile()));
    writeFile(twin.runtimeFile(), before);
    ASSERT_EQ(twin.run({"args", "set", "--k", key, "--v", value}).status, 0);
    ASSERT_EQ(withoutCiphertexts(after), withoutCiphertexts(readFile(twin.runtimeFile())))
        << "round " << round << ": torn runtime file";
  }
  expectSecretReadable("after the kills");
  std::cout << "[ outcome  ] " << killed << " of " << kRounds << " runs killed while running, " << changed
            << " saved\n";
}

// Disabled while init can leave a new key beside secrets stored under the old
// one: killed between replacing the system file and rewriting the runtime
// file, the stored secrets become unreadable.
TEST_F(InterruptedSaves, InitLeavesAUsableKeyForTheStoredSecrets) {
  auto span = spanOf({"init"}, "yes\n");
  constexpr int kRounds = 25;
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    killed += runAndKill({"init", "--block-size", round % 2 == 0 ? "256" : "128"}, "yes\n", span) ? 1 : 0;
    expectSecretReadable("round " + std::to_string(round));
    if (HasFailure()) break;
  }
  std::cout << "[ outcome  ] " << killed << " of " << kRounds << " runs killed while running\n";
}

}  // namespace
}  // namespace kiv::testing
