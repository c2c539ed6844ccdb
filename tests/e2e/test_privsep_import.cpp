#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "privsep/sanitizer_build.hpp"
#include "testutil/fault_tools.hpp"
#include "testutil/sandbox.hpp"
#include "testutil/text_checks.hpp"
#include "util/fd.hpp"

namespace kiv::testing {
namespace {

// An appliance with its own archive, made by export, ready to import.
class PrivsepImport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.run({"args", "list"}, "yes\n").status, 0);
    auto exported = sandbox_.run({"export", "--key", "Str0ng!Key"});
    ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
    system_ = readFile(sandbox_.systemFile());
    runtime_ = readFile(sandbox_.runtimeFile());
  }
  RunResult import(const std::string& hook) const {
    auto env = sandbox_.env();
    env["KIV_TEST_WORKER"] = hook;
    return runProgram(KIV_SANDBOX_BIN, {"import", "--key", "Str0ng!Key"}, env);
  }
  void expectNothingWritten(const std::string& mode) const {
    EXPECT_EQ(readFile(sandbox_.systemFile()), system_) << mode;
    EXPECT_EQ(readFile(sandbox_.runtimeFile()), runtime_) << mode;
    EXPECT_TRUE(lockFree(sandbox_)) << mode;
  }
  Sandbox sandbox_;
  std::string system_, runtime_;
};

// The probes run in the process that then runs the action and reads the
// archive: there a compromised parser meets the sandbox, and root writes.
TEST_F(PrivsepImport, TheArchiveIsReadInTheConfinedWorker) {
  auto result = import("probe");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (const std::string probe : {"read /etc/shadow", "create a file", "execute /bin/true"})
    EXPECT_TRUE(contains(result.err, "worker probe " + probe + ": refused (")) << probe << "\n" << result.err;
  EXPECT_FALSE(std::filesystem::exists(sandbox_.root() / "worker-made"));
  EXPECT_TRUE(contains(readFile(sandbox_.logFile()), "\"msg\":\"Worker confined\""));
  EXPECT_EQ(readFile(sandbox_.systemFile()), system_);
}

// A worker that read the archive and dies, crashes, or hands back files of
// its own making: one clear error, nothing written, the lock free.
TEST_F(PrivsepImport, RootWritesNothingForAWorkerThatDiesOrLies) {
  const std::string refused = "failed to decrypt secrets, possible incorrect encryption key\n";
  struct Case {
    const char* mode;
    std::string err, outEnd;
  };
  const Case cases[] = {
      {"kill-before-outcome",
       "the worker process was ended by signal 9 (Killed) before it finished; nothing was saved\n", ""},
      {"segv",
       "the worker process was ended by signal 11 (Segmentation fault) before it finished; nothing was "
       "saved\n",
       ""},
      {"import-without-files",
       "the worker process ended the import without handing back both files; nothing was saved\n", ""},
      // Root's own check of the handed-back files refuses a forged master key.
      {"forged-import", "Error: " + refused, refused},
  };
  for (const Case& c : cases) {
    auto result = import(c.mode);
    EXPECT_EQ(result.status, 1) << c.mode;
    // The sanitizer build's handler takes the fault first: it reports it and
    // aborts, so there the worker ends by another signal after its report.
    if (privsep::kSanitizerBuild && std::string_view(c.mode) == "segv") {
      EXPECT_TRUE(result.err.ends_with(" before it finished; nothing was saved\n")) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err) << c.mode;
    }
    EXPECT_TRUE(result.out.ends_with(c.outEnd)) << c.mode << "\n" << result.out;
    if (c.outEnd.empty()) EXPECT_EQ(result.out, "") << c.mode;
    expectNothingWritten(c.mode);
  }
  EXPECT_FALSE(contains(readFile(sandbox_.runtimeFile()), "forged"));
  // A command that imports nothing may not hand back files.
  auto env = sandbox_.env();
  env["KIV_TEST_WORKER"] = "forged-import";
  auto listed = runProgram(KIV_SANDBOX_BIN, {"k8s-cluster", "list"}, env);
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.err,
            "the worker process was stopped: the worker handed back configuration files, which k8s-cluster "
            "does not; nothing was saved\n");
  expectNothingWritten("k8s-cluster");
}

}  // namespace
}  // namespace kiv::testing
