#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>

#include "testutil/fault_tools.hpp"
#include "testutil/text_checks.hpp"

// Runs that save, killed with SIGKILL at random moments: whatever the moment,
// each configuration file is the old one or the new one, whole, and the
// stored secrets stay readable. Half of the kills aim at the save itself, and
// the tests require that enough of them landed there: a temporary file that
// the killed run left behind (or, for init, its pending runtime file) shows
// that the run died between starting a file and putting it in place.
namespace kiv::testing {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

using kiv::testing::contains;

bool isTemporary(const std::string& name) { return name.starts_with(".KIV") && contains(name, ".tmp-"); }

// Reports what happens to the tool's temporary files in a directory.
class TemporaryFileWatch {
 public:
  explicit TemporaryFileWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_FROM) < 0)
      throw std::runtime_error("inotify failed");
  }
  ~TemporaryFileWatch() { ::close(fd_); }
  TemporaryFileWatch(const TemporaryFileWatch&) = delete;
  TemporaryFileWatch& operator=(const TemporaryFileWatch&) = delete;

  // Waits until a temporary file is created (IN_CREATE) or renamed to the
  // file it replaces (IN_MOVED_FROM); false when none was in time.
  bool waitFor(std::uint32_t what, microseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      alignas(inotify_event) char buffer[4096];
      ssize_t length;
      while ((length = ::read(fd_, buffer, sizeof buffer)) > 0) {
        for (char* at = buffer; at < buffer + length;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          if ((event->mask & what) != 0 && event->len > 0 && isTemporary(event->name)) return true;
          at += sizeof(inotify_event) + event->len;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left));
    }
  }

 private:
  int fd_;
};

class InterruptedSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareConfiguredSandbox(sandbox);
    std::cout << "[ seed     ] KIV_FAULT_SEED=" << random.seed() << "\n";
  }

  fs::path etc() const { return sandbox.file("/etc"); }

  // Times undisturbed runs: how long one takes, and how long its save does
  // from the first temporary file to the last one put in place, so that the
  // kills spread over all of its stages (start, load, save) and over the
  // save alone.
  void measure(const std::vector<std::string>& args, const std::string& input) {
    const auto start = Clock::now();
    ASSERT_EQ(Child(KIV_SANDBOX_BIN, args, sandbox.env(), input).wait(), 0);
    span_ = std::chrono::duration_cast<microseconds>(Clock::now() - start);

    TemporaryFileWatch watch(etc());
    Child child(KIV_SANDBOX_BIN, args, sandbox.env(), input);
    ASSERT_TRUE(watch.waitFor(IN_CREATE, std::chrono::seconds(20))) << "the run saved nothing";
    const auto saving = Clock::now();
    auto saved = saving;
    while (watch.waitFor(IN_MOVED_FROM, span_ + std::chrono::milliseconds(200))) saved = Clock::now();
    ASSERT_EQ(child.wait(), 0);
    save_ = std::chrono::duration_cast<microseconds>(saved - saving);
  }

  microseconds randomBelow(microseconds bound) {
    return microseconds(random.below(static_cast<std::uint64_t>(bound.count()) + 1));
  }

  // Starts a run and kills it: in even rounds after a random part of the
  // whole run, in odd ones once the first temporary file shows, after a
  // random part of the first half of the save (its length varies with the
  // disk). Counts the kills that landed in the save.
  void runAndKill(int round, const std::vector<std::string>& args, const std::string& input) {
    TemporaryFileWatch watch(etc());
    Child child(KIV_SANDBOX_BIN, args, sandbox.env(), input);
    if (round % 2 == 0) {
      ::usleep(static_cast<useconds_t>(randomBelow(span_ * 5 / 4).count()));
    } else if (watch.waitFor(IN_CREATE, span_ * 4 + std::chrono::seconds(1))) {
      ::usleep(static_cast<useconds_t>(randomBelow(save_ / 2).count()));
    }
    child.kill(SIGKILL);
    if (child.wait() != 128 + SIGKILL) return;  // it had ended
    bool inTheSave = fs::exists(sandbox.file("/etc/KIVEnvironments.new"));
    for (const auto& name : filesStartingWith(etc(), ".KIV")) {
      if (isTemporary(name) && leftovers_.insert(name).second) inTheSave = true;
    }
    if (inTheSave) ++inTheSave_;
  }

  // `show --show-password` must find a fitting key and the secret.
  void expectSecretReadable(const std::string& when) {
    auto show = sandbox.run({"show", "--show-password"});
    EXPECT_FALSE(contains(show.out, "does not match")) << when << ": " << show.out;
    EXPECT_TRUE(contains(show.out, kFaultSecret)) << when << ": " << show.out;
  }

  // A test that proved nothing about interrupted saves fails.
  void expectKillsInTheSave(int rounds, int minimum) {
    std::cout << "[ outcome  ] " << inTheSave_ << " of " << rounds << " runs killed in the save; a run took "
              << span_.count() << " us, its save " << save_.count() << " us\n";
    EXPECT_GE(inTheSave_, minimum) << "too few kills landed while a file was being replaced";
  }

  Sandbox sandbox;
  FaultRandom random;
  microseconds span_{0}, save_{0};
  std::set<std::string> leftovers_;  // temporary files killed runs left
  int inTheSave_ = 0;
};

TEST_F(InterruptedSaves, ArgsSetLeavesTheOldOrTheNewRuntimeFile) {
  ASSERT_NO_FATAL_FAILURE(measure({"args", "set", "--k", "warmup", "--v", "0"}, ""));
  constexpr int kRounds = 40;
  int changed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "key" + std::to_string(round);
    const std::string value = std::string(static_cast<size_t>(round) * 97, 'v') + "end";
    const std::string before = readFile(sandbox.runtimeFile());
    runAndKill(round, {"args", "set", "--k", key, "--v", value}, "");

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
  std::cout << "[ outcome  ] " << changed << " of " << kRounds << " runs saved\n";
  expectKillsInTheSave(kRounds, 4);
}

// Killed anywhere in the change of both files' key, in particular between
// replacing the system file and rewriting the runtime file, the next run
// still finds a key that opens the stored secrets.
TEST_F(InterruptedSaves, InitLeavesAUsableKeyForTheStoredSecrets) {
  ASSERT_NO_FATAL_FAILURE(measure({"init"}, "yes\n"));
  constexpr int kRounds = 26;
  for (int round = 0; round < kRounds; ++round) {
    runAndKill(round, {"init", "--block-size", round % 4 < 2 ? "256" : "128"}, "yes\n");
    expectSecretReadable("round " + std::to_string(round));
    if (HasFailure()) break;
  }
  expectKillsInTheSave(kRounds, 4);
}

}  // namespace
}  // namespace kiv::testing
