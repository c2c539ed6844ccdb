/*
 * Starts twenty processes that each set a different argument and four that print the
 * configuration, holds them at a gate and opens it for the whole crowd at once. Each run's exit
 * status and output are checked first. The runtime file is read once all have ended, so a line
 * overwritten by a later save shows up as missing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testutil/fault_tools.hpp"
#include "testutil/text_checks.hpp"

// Many runs let go at the same moment: none loses another's change.
namespace kiv::testing {
namespace {

using kiv::testing::contains;

TEST(ConcurrentRuns, TwentyArgsSetAtOnceKeepAllTwenty) {
  Sandbox sandbox;
  prepareConfiguredSandbox(sandbox);
  constexpr int kRuns = 20;
  std::vector<std::unique_ptr<Child>> runs;
  // The index is both the key's suffix and the value, so a missing line names the run that lost
  // it.
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<Child>(
        KIV_SANDBOX_BIN,
        std::vector<std::string>{"args", "set", "--k", "race" + std::to_string(i), "--v", std::to_string(i)},
        sandbox.env(), "", /*gate=*/true, /*capture=*/true));
  }
  // Readers in the same crowd see whole files too.
  std::vector<std::unique_ptr<Child>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::make_unique<Child>(KIV_SANDBOX_BIN, std::vector<std::string>{"show", "--show-password"},
                                              sandbox.env(), "", true, true));
  }
  // Borrowed pointers: `runs` and `readers` keep ownership and must outlive the release and the
  // waits.
  std::vector<Child*> all;
  for (auto& run : runs) all.push_back(run.get());
  for (auto& reader : readers) all.push_back(reader.get());
  releaseAll(all);

  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(runs[i]->wait(), 0) << runs[i]->output();
    const std::string row = " race" + std::to_string(i) + " | " + std::to_string(i) + " ";
    EXPECT_TRUE(contains(runs[i]->output(), row)) << runs[i]->output();
  }
  for (auto& reader : readers) {
    EXPECT_EQ(reader->wait(), 0);
    EXPECT_TRUE(contains(reader->output(), kFaultSecret)) << reader->output();
  }
  const std::string runtime = readFile(sandbox.runtimeFile());
  for (int i = 0; i < kRuns; ++i) {
    // The newlines on both sides make this a whole-line match: "race1=1" must be a line of its
    // own, not part of a longer one.
    std::string line = "\nrace" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    EXPECT_TRUE(contains(runtime, line)) << line << runtime;
  }
  // No run here sets this key, so the line can only come from the prepared configuration.
  EXPECT_TRUE(contains(runtime, "\njvm.options=-Xmx1g\n"));
}

}  // namespace
}  // namespace kiv::testing
