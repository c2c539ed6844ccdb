/*
 * Runs the program as root and, through setpriv, as the service account, in sandboxes whose paths
 * have been given to different owners. The tests plant links, a FIFO or foreign files where a run
 * will open something, then compare content, owner and mode before and after. Others close the
 * standard descriptors, let the two accounts take turns on the same files, or make one run wait
 * for the other's lock. Changing owners needs root, so the fixture skips everything otherwise.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "testutil/fault_tools.hpp"
#include "testutil/sigpipe.hpp"
#include "testutil/text_checks.hpp"

// The tool as root on an appliance where the service account owns the log
// directory and the configuration files, and where other local accounts share
// directories such as /tmp: whatever they plant, root writes nothing through it.
namespace kiv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kiv::testing::contains;

const passwd& account(const char* name) {
  const passwd* found = ::getpwnam(name);
  // Null stands for an unknown name as well as a failed lookup; throwing fails the test before
  // anything is dereferenced.
  if (found == nullptr) throw std::runtime_error(std::string("no account ") + name);
  return *found;
}

// The defaulted comparison covers all three fields, so one EXPECT_EQ notices a change of content,
// owner or mode.
struct FileState {
  std::string content;
  uid_t uid = 0;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};

// Uses lstat, so a link is described itself and not its target. A missing path gets a marker
// instead of an error: a file that a run creates then differs from the state taken before.
FileState stateOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {"<missing>", 0, 0};
  // Only regular files are read, since opening a FIFO here would block. The mask keeps permission,
  // set-id and sticky bits and drops the type: 0100600 becomes 0600.
  return {S_ISREG(st.st_mode) ? readFile(path) : "<not a regular file>", st.st_uid, st.st_mode & 07777};
}

// Changes a link's own owner, never its target's. chmod would follow the link, so links skip it
// and `mode` has no effect on them. The owner is set first because a chown may clear set-id bits
// that chmod has to leave in place.
void giveTo(const fs::path& path, const passwd& owner, mode_t mode) {
  if (::lchown(path.c_str(), owner.pw_uid, owner.pw_gid) != 0) throw std::runtime_error("chown failed");
  if (!fs::is_symlink(path) && ::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed");
}

// Directories as on an appliance: root's 0755, the log directory the service
// account's 0750, and a world-writable sticky /tmp.
void makeLikeAnAppliance(const Sandbox& sandbox) {
  const passwd& root = account("root");
  // The empty name stands for the sandbox's root directory itself.
  for (auto dir : {"", "etc", "opt", "opt/tarsel", "opt/tarsel/kiv", "bin"}) giveTo(sandbox.root() / dir, root, 0755);
  giveTo(sandbox.file("/opt/tarsel/kiv/log"), account("tarsel-kiv"), 0750);
  fs::create_directories(sandbox.file("/tmp"));
  giveTo(sandbox.file("/tmp"), root, 01777);
}

// `args` run by kiv-sandbox as the named account.
std::vector<std::string> asAccount(const char* name, const std::vector<std::string>& args) {
  const passwd& user = account(name);
  // Clearing the supplementary groups keeps root's from following into the run and opening files
  // the account could not reach. What comes after the program's path goes to the program, not to
  // setpriv.
  std::vector<std::string> all = {"--reuid=" + std::to_string(user.pw_uid),
                                  "--regid=" + std::to_string(user.pw_gid), "--clear-groups", KIV_SANDBOX_BIN};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Both accounts work on the same sandbox: the environment is the one root's runs get, only the
// identity differs.
RunResult runAs(const Sandbox& sandbox, const char* name, const std::vector<std::string>& args,
                const std::string& input = "") {
  return runProgram("/usr/bin/setpriv", asAccount(name, args), sandbox.env(), input);
}

// Every line of the log is a JSON record.
void expectOnlyJsonLines(const std::string& log) {
  // An empty log passes, since there is no line to check. `accept` reports a parse failure as
  // false instead of throwing.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << "not a log record: " << line;
  }
}

// A skip in SetUp also keeps the test body from running, so the tests can rely on root's rights
// and on the directory owners set here.
class HostileAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root and the service account";
    makeLikeAnAppliance(sandbox);
  }
  Sandbox sandbox;
};

// `plant` is a plain function pointer, so the lambdas in the table cannot capture anything and get
// the sandbox as their argument.
struct PlantedLog {
  const char* name;
  // Puts something at the log path; returns the file that must stay untouched.
  fs::path (*plant)(const Sandbox&);
};

// Stands for a file that only root may write; the link cases point the log path at it.
fs::path precious(const Sandbox& sandbox) {
  const fs::path file = sandbox.file("/etc/precious");
  writeFile(file, "root's own\n");
  ::chmod(file.c_str(), 0600);
  return file;
}

const PlantedLog kPlantedLogs[] = {
    {"dangling link",
     [](const Sandbox& s) {
       // The target does not exist, so its state before is "<missing>", and a run that opened the
       // log through the link would create it.
       fs::create_symlink(s.file("/etc/ld.so.preload"), s.logFile());
       return s.file("/etc/ld.so.preload");
     }},
    {"link to an existing file",
     [](const Sandbox& s) {
       fs::create_symlink(precious(s), s.logFile());
       return s.file("/etc/precious");
     }},
    {"FIFO",
     [](const Sandbox& s) {
       // Here the planted object is itself what must stay: a run that replaced it with a regular
       // file would change its recorded state.
       if (::mkfifo(s.logFile().c_str(), 0660) != 0) throw std::runtime_error("mkfifo failed");
       return s.logFile();
     }},
    {"hard link",
     [](const Sandbox& s) {
       // A hard link passes a check for a regular file, and its owner and mode are those of the
       // other file; only the link count tells that the file has a second name.
       fs::create_hard_link(precious(s), s.logFile());
       return s.file("/etc/precious");
     }},
};

TEST_F(HostileAccounts, ALogPathThatIsNotARegularFileOfItsOwnStopsTheRunAndIsLeftAlone) {
  for (const auto& planted : kPlantedLogs) {
    SCOPED_TRACE(planted.name);
    // A new sandbox for each case, so one case's planted object cannot affect the next.
    Sandbox appliance;
    makeLikeAnAppliance(appliance);
    const fs::path target = planted.plant(appliance);
    const FileState before = stateOf(target);

    const auto start = std::chrono::steady_clock::now();
    // Even --version has to stop, because the log is opened before the command does its work.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"show"}}) {
      auto result = appliance.run(args);
      EXPECT_NE(result.status, 0);
      EXPECT_TRUE(contains(result.err, "failed to start the log: open /opt/tarsel/kiv/log/kiv-cli.log: "))
          << result.err;
      EXPECT_FALSE(contains(result.out, "version")) << result.out;
    }
    // Opening a FIFO can block until its other end is opened, so the two runs together get a time
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(stateOf(target), before);
  }
  // The counter-check: with nothing planted the same command succeeds, and the log root created
  // belongs to the service account.
  auto regular = sandbox.run({"--version"});
  EXPECT_EQ(regular.status, 0) << regular.err;
  EXPECT_EQ(stateOf(sandbox.logFile()).uid, account("tarsel-kiv").pw_uid);
}

TEST_F(HostileAccounts, AConfigurationFileThatIsALinkStopsTheRunNamingTheRealFile) {
  for (auto name : {"/etc/KIVSystem", "/etc/KIVEnvironments", "/etc/KIVSystem.lock"}) {
    SCOPED_TRACE(name);
    Sandbox appliance;
    makeLikeAnAppliance(appliance);
    fs::create_symlink(appliance.file("/etc/ld.so.preload"), appliance.file(name));
    auto result = appliance.run({"args", "list"});
    EXPECT_EQ(result.status, 1);
    // The whole output is compared: the message goes to standard output and shows the path as seen
    // inside the sandbox.
    EXPECT_EQ(result.out, "open " + std::string(name) + ": is a symbolic link\n");
    // The link dangles, so an open that followed it with permission to create would have left this
    // file behind.
    EXPECT_FALSE(fs::exists(appliance.file("/etc/ld.so.preload")));
  }
}

// A newly opened file gets the lowest free descriptor. With 1 or 2 closed, the log or the lock
// file could land there and receive whatever the program prints. The cases therefore print a
// secret or an error and then look for it in both files.
TEST_F(HostileAccounts, ClosedStandardDescriptorsDoNotSendOutputIntoTheLog) {
  prepareConfiguredSandbox(sandbox);
  struct Case {
    const char* name;
    const char* script;  // $0 is kiv-sandbox
  };
  const Case cases[] = {
      {"table with passwords, output closed", "exec \"$0\" show --show-password >&-"},
      {"failing command, error closed", "exec \"$0\" export 2>&-"},
      {"failing command, input and output closed", "exec \"$0\" export <&- >&-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exit status is left unchecked; what counts is what reached the files.
    runProgram("/bin/sh", {"-c", c.script, KIV_SANDBOX_BIN}, sandbox.env());
    const std::string log = readFile(sandbox.logFile());
    expectOnlyJsonLines(log);
    EXPECT_FALSE(contains(log, kFaultSecret));
    EXPECT_FALSE(contains(log, "Error:"));
    EXPECT_EQ(readFile(sandbox.file("/etc/KIVSystem.lock")), "");
  }
}

TEST_F(HostileAccounts, TheServiceAccountRunsKivAfterRoot) {
  prepareConfiguredSandbox(sandbox);
  // A lock file as a run of an earlier version left it.
  const fs::path lock = sandbox.file("/etc/KIVSystem.lock");
  // With this owner and mode the service account could not open the lock for writing. Root's next
  // run has to hand it over, which is why that run comes before the account's own.
  giveTo(lock, account("root"), 0640);
  ASSERT_EQ(sandbox.run({"args", "list"}).status, 0);
  EXPECT_EQ(stateOf(lock).uid, account("tarsel-kiv").pw_uid);
  EXPECT_EQ(stateOf(lock).mode, 0660u);

  // etc/ belongs to root with mode 0755, so the account can neither create nor rename files there
  // and this save has to go into the existing file.
  auto set = runAs(sandbox, "tarsel-kiv", {"args", "set", "--k", "by.owner", "--v", "1"});
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  EXPECT_TRUE(contains(readFile(sandbox.runtimeFile()), "\nby.owner=1\n")) << set.out;
  auto list = runAs(sandbox, "tarsel-kiv", {"args", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(contains(list.out, " by.owner ")) << list.out << list.err;
  auto show = runAs(sandbox, "tarsel-kiv", {"show", "--show-password"});
  EXPECT_EQ(show.status, 0);
  EXPECT_TRUE(contains(show.out, kFaultSecret)) << show.out << show.err;
  EXPECT_TRUE(filesStartingWith(sandbox.file("/etc"), ".KIV").empty());
  EXPECT_EQ(stateOf(sandbox.runtimeFile()).uid, account("tarsel-kiv").pw_uid);

  // Where the account cannot write, the error names the file it tried.
  giveTo(sandbox.runtimeFile(), account("root"), 0644);
  // Now neither way is open: the file is root's and so is its directory.
  auto refused = runAs(sandbox, "tarsel-kiv", {"args", "set", "--k", "by.owner", "--v", "2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "open /etc/KIVEnvironments: Permission denied")) << refused.err;
  giveTo(sandbox.runtimeFile(), account("tarsel-kiv"), 0660);
  fs::remove(sandbox.runtimeFile());
  // With the runtime file gone the run has to create one, so the error names the temporary file's
  // pattern instead.
  auto missing = runAs(sandbox, "tarsel-kiv", {"args", "list"});
  EXPECT_TRUE(contains(missing.err, "open /etc/.KIVEnvironments.tmp-XXXXXX: Permission denied"))
      << missing.err;
}

TEST_F(HostileAccounts, ARootRunWaitsForTheServiceAccountsRun) {
  prepareConfiguredSandbox(sandbox);
  // The service account's run holds the lock while it waits for an answer.
  int answer[2];
  // Close-on-exec keeps the pipe's ends out of the programs started below; the copy that dup2 puts
  // on descriptor 0 does not inherit the flag and stays open as the owner's input.
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  // Prepared before the fork, so the child only has to rearrange its descriptors and run it.
  const ChildExec ownerInit("/usr/bin/setpriv", asAccount("tarsel-kiv", {"init"}), sandbox.env());
  pid_t owner = ::fork();
  if (owner == 0) {
    ::dup2(answer[0], 0);
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    ownerInit.run();
  }
  ::close(answer[0]);
  const fs::path lock = sandbox.file("/etc/KIVSystem.lock");
  // Polls for up to 200 × 50 ms = 10 s. Root's run may start only once the lock is seen held, or
  // it would not have to wait.
  for (int i = 0; i < 200 && !lockHeld(lock); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(lockHeld(lock));

  Child rootRun(KIV_SANDBOX_BIN, {"args", "set", "--k", "by.root", "--v", "1"}, sandbox.env(), "", false, true);
  std::this_thread::sleep_for(500ms);
  int status = 0;
  // With WNOHANG, 0 means the child is still running. It is not reaped by this, so wait() below
  // can still collect its status.
  EXPECT_EQ(::waitpid(rootRun.pid(), &status, WNOHANG), 0) << "the root run must wait";
  {
    const SigpipeBlock answering;  // a run that ended early is a failure, not the binary's end
    // Declining ends the owner's init with status 0 and frees the lock root's run is waiting for.
    ASSERT_EQ(::write(answer[1], "no\n", 3), 3);
  }
  ::close(answer[1]);
  ::waitpid(owner, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(rootRun.wait(), 0) << rootRun.output();
  EXPECT_TRUE(contains(readFile(sandbox.runtimeFile()), "\nby.root=1\n"));
}

TEST_F(HostileAccounts, ExportNeverWritesThroughWhatOthersPlanted) {
  prepareConfiguredSandbox(sandbox);
  const passwd& other = account("nobody");
  const fs::path victim = sandbox.file("/etc/victim");
  writeFile(victim, "victim\n");
  const FileState victimBefore = stateOf(victim);
  const fs::path link = sandbox.file("/tmp/planted.tar");
  fs::create_symlink(victim, link);
  // The mode is a placeholder, as giveTo does not apply it to links.
  giveTo(link, other, 0);
  const fs::path shared = sandbox.file("/tmp/shared.tar");
  writeFile(shared, "theirs\n");
  giveTo(shared, other, 0666);
  // Opened before the export, this descriptor stays with the original file even if the name later
  // leads to a new one.
  const int theirs = ::open(shared.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string systemBefore = readFile(sandbox.systemFile());
  const std::string runtimeBefore = readFile(sandbox.runtimeFile());

  auto exportTo = [&](const std::string& fileName) {
    return sandbox.run({"export", "--key", "abc", "--force", "--file-name", fileName});
  };
  auto toLink = exportTo("/tmp/planted.tar");
  EXPECT_EQ(toLink.status, 1);
  EXPECT_TRUE(contains(toLink.err, "Error: failed to create file: open /tmp/planted.tar: is a symbolic link"))
      << toLink.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(stateOf(victim), victimBefore);

  auto toShared = exportTo("/tmp/shared.tar");
  EXPECT_EQ(toShared.status, 0) << toShared.err;
  const FileState archive = stateOf(shared);
  // Root's ownership and 0600 in place of nobody's 0666 show that the name now leads to a new
  // file, which the other account cannot read.
  EXPECT_EQ(archive.uid, 0u);
  EXPECT_EQ(archive.mode, 0600u);
  EXPECT_TRUE(contains(archive.content, "/etc/KIVSystem"));
  char content[16] = {};
  // Seven bytes is the length of "theirs\n", so the old file has neither grown nor shrunk; the
  // zeroed buffer ends the string.
  EXPECT_EQ(::pread(theirs, content, sizeof content, 0), 7);
  EXPECT_STREQ(content, "theirs\n") << "the other user's file is not written into";
  ::close(theirs);

  // Differently spelled paths that all lead into etc/, so comparing the text alone would miss
  // them. The .new and .old names do not exist yet and must not be created either.
  for (const char* own : {"/etc/KIVSystem", "/etc/../etc/KIVEnvironments.new", "/etc//KIVSystem.lock",
                          "/etc/./KIVEnvironments", "/tmp/../etc/KIVEnvironments.old"}) {
    SCOPED_TRACE(own);
    auto refused = exportTo(own);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "is a file of kiv's own configuration")) << refused.err;
    EXPECT_EQ(readFile(sandbox.systemFile()), systemBefore);
    EXPECT_EQ(readFile(sandbox.runtimeFile()), runtimeBefore);
    EXPECT_FALSE(fs::exists(sandbox.file("/etc/KIVEnvironments.new")));
    EXPECT_FALSE(fs::exists(sandbox.file("/etc/KIVEnvironments.old")));
  }

  // The service account may export too: in the shared directory it gets a file of its own, with
  // the same private mode as root's.
  auto byOwner = runAs(sandbox, "tarsel-kiv", {"export", "--key", "abc", "--force", "--file-name", "/tmp/own.tar"});
  EXPECT_EQ(byOwner.status, 0) << byOwner.err;
  EXPECT_EQ(stateOf(sandbox.file("/tmp/own.tar")).uid, account("tarsel-kiv").pw_uid);
  EXPECT_EQ(stateOf(sandbox.file("/tmp/own.tar")).mode, 0600u);
}

}  // namespace
}  // namespace kiv::testing
