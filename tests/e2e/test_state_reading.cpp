#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>

#include "testutil/sandbox.hpp"

// KIV_OUTPUT=json show, a script's look at the appliance: it leaves every file
// as it was (inode, date, bytes), creates none, waits for no lock and asks
// nothing, on a fresh appliance as on an initialised one. A console show
// still writes the runtime file back.
namespace kiv::testing {
namespace {

using FileState = std::tuple<ino_t, long long, long long, std::string>;

// Every file below the sandbox's etc/ and opt/: inode, modification time in
// nanoseconds, size and bytes.
std::map<std::string, FileState> snapshot(const Sandbox& sandbox) {
  std::map<std::string, FileState> files;
  for (const char* top : {"etc", "opt"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.root() / top)) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      files[entry.path().string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                      st.st_size, readFile(entry.path())};
    }
  }
  return files;
}

RunResult jsonShow(const Sandbox& sandbox) {
  auto env = sandbox.env();
  env["KIV_OUTPUT"] = "json";
  env["KIV_STRICT_EXIT"] = "1";
  return runProgram(KIV_SANDBOX_BIN, {"show", "-s"}, env, "yes\n");
}

TEST(StateReading, AFreshApplianceIsNotInitialisedAndStaysUntouched) {
  Sandbox sandbox;
  const auto before = snapshot(sandbox);
  auto shown = jsonShow(sandbox);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, "") << "no question";
  auto doc = nlohmann::json::parse(shown.out);
  EXPECT_EQ(doc["initialised"], false);
  EXPECT_EQ(doc["connected"], false);
  EXPECT_EQ(snapshot(sandbox), before) << "no system file, no runtime file, no lock, no log";
}

TEST(StateReading, AnInitialisedApplianceIsReadWithoutWritesOrTheLock) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"args", "set", "--k", "jvm.options", "--v", "-Xmx1g"}, "yes\n").status, 0);
  writeFile(sandbox.runtimeFile(), readFile(sandbox.runtimeFile()) + "kiv.drovik-endpoint.url=https://drovik\n");

  // Another run holds the configuration lock all the while.
  const std::string lockPath = sandbox.file("/etc/KIVSystem.lock").string();
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0660);
  ASSERT_GE(lockFd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(lockFd, F_SETLK, &lock), 0);
  const auto locked = snapshot(sandbox);
  auto shown = jsonShow(sandbox);
  ::close(lockFd);

  EXPECT_EQ(shown.status, 0) << shown.err;
  auto doc = nlohmann::json::parse(shown.out);
  EXPECT_EQ(doc["initialised"], true);
  EXPECT_EQ(doc["url"], "https://drovik");
  EXPECT_EQ(snapshot(sandbox), locked);

  // At the console the post-run hook writes the runtime file back, as always.
  const auto console = sandbox.run({"show"});
  EXPECT_EQ(console.status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.runtimeFile().c_str(), &st), 0);
  EXPECT_NE(std::get<0>(locked.at(sandbox.runtimeFile().string())), st.st_ino) << "replaced";
}

}  // namespace
}  // namespace kiv::testing
