#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testutil/sandbox.hpp"

// Tools for tests that break things on purpose: processes killed in the middle
// of their work, started all at once, and file systems that refuse writes.
namespace kiv::testing {

// A program started in the background with its standard input fed from
// `input` (then closed) and its output discarded unless `capture` is set.
class Child {
 public:
  // With `gate`, the child waits until release() before it runs the program,
  // so that many children can be let go at the same moment.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::string& input = "", bool gate = false,
        bool capture = false);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void release();
  void kill(int signal);
  // Waits for the end; the exit status, or 128 + signal.
  int wait();
  // Whether it has ended, without waiting.
  bool ended();
  // Standard output and error, when captured (read after wait()).
  std::string output() const;

 private:
  pid_t pid_ = -1;
  int gate_ = -1;
  std::optional<int> status_;
  std::filesystem::path captureFile_;
};

// Releases every gated child in one go.
void releaseAll(std::vector<Child*> children);

// A deterministic source of delays and choices whose seed tests print, so
// that a failure can be replayed with KIV_FAULT_SEED.
class FaultRandom {
 public:
  FaultRandom();
  std::uint64_t seed() const { return seed_; }
  std::uint64_t below(std::uint64_t bound);

 private:
  std::uint64_t seed_;
  std::uint64_t state_;
};

// A mount over a directory for the life of the object (needs root and a
// kernel that lets this process mount). `error()` says why it failed.
class TestMount {
 public:
  // A tmpfs of `bytes` holding a copy of what the directory held before; its
  // files are copied back when it goes.
  static TestMount smallTmpfs(const std::filesystem::path& dir, std::size_t bytes);
  // The directory bound onto itself read-only.
  static TestMount readOnly(const std::filesystem::path& dir);
  ~TestMount();
  TestMount(TestMount&& other) noexcept;
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  TestMount() = default;
  std::filesystem::path dir_;
  std::string error_;
  bool copyBack_ = false;
};

// Fills the file system holding `dir` until a write fails; returns the filler.
std::filesystem::path fillFileSystem(const std::filesystem::path& dir);

// A sandbox whose system file the tool created and whose runtime file holds
// a service-account password (kSecret, stored encrypted) and one argument.
inline constexpr const char* kFaultSecret = "S3cret!pw";
void prepareConfiguredSandbox(const Sandbox& sandbox);

// The runtime file with every encrypted value blanked, so that a comparison
// looks at which settings a file holds rather than at their ciphertexts.
std::string withoutCiphertexts(const std::string& runtimeText);

// True while some process holds a lock on the file (false when it is missing).
bool lockHeld(const std::filesystem::path& path);
// Whether another run could take the sandbox's configuration lock now.
bool lockFree(const Sandbox& sandbox);

// Files in `dir` whose names start with `prefix`.
std::vector<std::string> filesStartingWith(const std::filesystem::path& dir, const std::string& prefix);

}  // namespace kiv::testing
