#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "testutil/drovik_session_fixture.hpp"
#include "testutil/fault_tools.hpp"
#include "testutil/text_checks.hpp"

// Every file the tool opens, as the service account `tarsel-kiv` (which owns
// the configuration files and the log directory) may leave it: linked
// elsewhere, replaced by a FIFO or by a huge sparse file, or half rewritten by
// a run of its own that was killed. Root's runs end promptly with an error
// naming the file, and nothing outside the sandbox, or in it, changes.
namespace kiv::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kiv::testing::contains;

// A copy: getpwnam's result is overwritten by the next lookup. Only the ids
// are used.
passwd account(const char* name) {
  const passwd* found = ::getpwnam(name);
  if (found == nullptr) throw std::runtime_error(std::string("no account ") + name);
  return *found;
}

void giveTo(const fs::path& path, const passwd& owner, mode_t mode) {
  if (::lchown(path.c_str(), owner.pw_uid, owner.pw_gid) != 0) throw std::runtime_error("chown failed");
  if (!fs::is_symlink(path) && ::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod failed");
}

// What a directory holds, entry by entry (content for regular files).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    std::string state = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) state += st.st_blocks * 512 < st.st_size ? "sparse" : readFile(entry.path());
    if (S_ISLNK(st.st_mode)) state += fs::read_symlink(entry.path()).string();
    entries[entry.path().string()] = state;
  }
  return entries;
}

void makeSparse(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("sparse file failed");
  ::close(fd);
}

class GuardedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root and the service account";
    prepareConfiguredSandbox(sandbox);
    // Directories as on an appliance: root's 0755, the files the account's.
    for (auto dir : {"", "etc", "opt", "opt/tarsel", "opt/tarsel/kiv", "bin"})
      giveTo(sandbox.root() / dir, account("root"), 0755);
    giveTo(sandbox.file("/opt/tarsel/kiv/log"), account("tarsel-kiv"), 0750);
  }
  // A directory of the account's own, below one of root's.
  fs::path accountHome(const passwd& kiv) const {
    const fs::path home = sandbox.file("/home/kiv");
    fs::create_directories(home);
    giveTo(sandbox.file("/home"), account("root"), 0755);
    giveTo(home, kiv, 0755);
    return home;
  }
  std::map<std::string, std::string> env(bool assumeYes = false) const {
    auto vars = sandbox.env();
    if (assumeYes) vars["KIV_ASSUME_YES"] = "1";
    return vars;
  }
  RunResult runAsAccount(const std::vector<std::string>& args,
                         const std::vector<std::string>& before = {}) const {
    const passwd user = account("tarsel-kiv");
    std::vector<std::string> all = before;
    for (const std::string& arg : std::vector<std::string>{
             "/usr/bin/setpriv", "--reuid=" + std::to_string(user.pw_uid),
             "--regid=" + std::to_string(user.pw_gid), "--clear-groups", KIV_SANDBOX_BIN})
      all.push_back(arg);
    all.insert(all.end(), args.begin(), args.end());
    return runProgram("/usr/bin/env", all, env());
  }
  // A connect that fails at its local checks, before any request, when the
  // plugin package is unusable.
  static std::vector<std::string> connectArgs() {
    return {"connect",
            "--url=https://127.0.0.1:9",
            "--admin-user=administrator@System",
            "--admin-pass=x",
            "--sa-user=svc",
            "--sa-pass=Serv1ce!Pass",
            "--mqtt"};
  }
  Sandbox sandbox;
};

TEST_F(GuardedFiles, ALinkedRuntimeFileIsFollowedOnlyWhereRootAloneControlsTheWay) {
  const passwd kiv = account("tarsel-kiv");
  const fs::path theirs = accountHome(kiv);
  fs::copy_file(sandbox.runtimeFile(), theirs / "KIVEnvironments");
  giveTo(theirs / "KIVEnvironments", kiv, 0660);
  fs::remove(sandbox.runtimeFile());
  fs::create_symlink(theirs / "KIVEnvironments", sandbox.runtimeFile());
  const auto before = snapshot(sandbox.root());

  for (const auto& args : std::vector<std::vector<std::string>>{{"args", "set", "--k", "x", "--v", "1"},
                                                                {"export", "--key", "Str0ng!Key"}}) {
    auto refused = runProgram(KIV_SANDBOX_BIN, args, env());
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.out + refused.err,
                         "open /etc/KIVEnvironments: not following a symbolic link through " +
                             theirs.string() + ": owner " + std::to_string(kiv.pw_uid)))
        << refused.out << refused.err;
  }
  auto after = snapshot(sandbox.root());
  after.erase(sandbox.logFile().string());
  auto expected = before;
  expected.erase(sandbox.logFile().string());
  EXPECT_EQ(after, expected);

  // The same file in a directory of root's, mode 0755: followed as before.
  const fs::path roots = sandbox.file("/srv/kiv");
  fs::create_directories(roots);
  giveTo(sandbox.file("/srv"), account("root"), 0755);
  giveTo(roots, account("root"), 0755);
  fs::rename(theirs / "KIVEnvironments", roots / "KIVEnvironments");
  fs::remove(sandbox.runtimeFile());
  fs::create_symlink(roots / "KIVEnvironments", sandbox.runtimeFile());
  auto set = sandbox.run({"args", "set", "--k", "x", "--v", "1"});
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  EXPECT_TRUE(fs::is_symlink(sandbox.runtimeFile()));
  EXPECT_TRUE(contains(readFile(roots / "KIVEnvironments"), "\nx=1\n"));
  auto show = sandbox.run({"show", "--show-password"});
  EXPECT_TRUE(contains(show.out, kFaultSecret)) << show.out << show.err;
}

// The account flips a link of its own between its runtime file and a file
// only root may read, while root re-creates the system file again and again
// (each time copying the runtime file to .old first).
TEST_F(GuardedFiles, AFlippingLinkNeverBringsAnotherFilesContentIntoTheCopy) {
  const passwd kiv = account("tarsel-kiv");
  const fs::path theirs = accountHome(kiv);
  fs::copy_file(sandbox.runtimeFile(), theirs / "data");
  giveTo(theirs / "data", kiv, 0660);
  const fs::path secret = sandbox.file("/etc/secret");
  writeFile(secret, "root-only secret\n");
  giveTo(secret, account("root"), 0600);
  fs::remove(sandbox.runtimeFile());
  fs::create_symlink(theirs / "link", sandbox.runtimeFile());
  fs::create_symlink("data", theirs / "link");

  const std::string flips = "while :; do ln -sfn " + secret.string() + " " + (theirs / "link").string() +
                            "; ln -sfn data " + (theirs / "link").string() + "; done";
  Child flipper("/usr/bin/setpriv",
                {"--reuid=" + std::to_string(kiv.pw_uid), "--regid=" + std::to_string(kiv.pw_gid),
                 "--clear-groups", "/bin/sh", "-c", flips},
                {});
  const fs::path old = sandbox.file("/etc/KIVEnvironments.old");
  for (int round = 0; round < 15; ++round) {
    writeFile(sandbox.systemFile(), "");  // no master key: the run re-creates the file
    auto run = runProgram(KIV_SANDBOX_BIN, {"args", "list"}, env(true));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out + run.err, "not following a symbolic link through " + theirs.string()))
        << run.out << run.err;
    if (fs::exists(old)) EXPECT_FALSE(contains(readFile(old), "secret")) << "round " << round;
  }
  flipper.kill(SIGKILL);
  flipper.wait();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(readFile(secret), "root-only secret\n");
}

// A run of the account itself, which cannot create a file in /etc and so
// rewrites the runtime file in place, killed at each step of that rewrite:
// what is left reads back as the old settings or the new ones.
TEST_F(GuardedFiles, AnInPlaceRewriteKilledAtAnyStepLeavesTheOldOrTheNewSettings) {
  // The deleted line sits before the last one, which holds a further "=":
  // the old tail that the shorter new content leaves behind until the file
  // is cut starts inside that last line and would read as a setting of its own.
  ASSERT_EQ(sandbox.run({"args", "set", "--k", "aa.deleted", "--v", std::string(20, 'L')}).status, 0);
  ASSERT_EQ(sandbox.run({"args", "set", "--k", "zz.last", "--v", std::string(100, 'q') + "=x"}).status, 0);
  const std::string old = readFile(sandbox.runtimeFile());
  const std::vector<std::string> del = {"args", "del", "--k", "aa.deleted"};
  auto settingsOf = [&](const std::string& runtime) {
    Sandbox twin;
    writeFile(twin.systemFile(), readFile(sandbox.systemFile()));
    writeFile(twin.runtimeFile(), runtime);
    auto list = twin.run({"show", "--show-password"});
    auto args = twin.run({"args", "list"});
    return list.out + args.out;
  };
  const std::string oldSettings = settingsOf(old);
  auto undisturbed = runAsAccount(del);
  ASSERT_EQ(undisturbed.status, 0) << undisturbed.out << undisturbed.err;
  ASSERT_TRUE(filesStartingWith(sandbox.file("/etc"), ".KIV").empty()) << "rewritten in place";
  const std::string newSettings = settingsOf(readFile(sandbox.runtimeFile()));
  ASSERT_NE(oldSettings, newSettings);

  int landed = 0;
  for (const char* fault : {"pwrite64:when=1", "fsync:when=1", "ftruncate:when=1", "fsync:when=2"}) {
    SCOPED_TRACE(fault);
    writeFile(sandbox.runtimeFile(), old);
    giveTo(sandbox.runtimeFile(), account("tarsel-kiv"), 0660);
    auto killed = runAsAccount(
        del, {"strace", "-o", "/dev/null", "-e", "inject=" + std::string(fault) + ":signal=SIGKILL"});
    if (killed.status != 128 + SIGKILL) {
      ADD_FAILURE() << "not killed at " << fault << ": " << killed.status << " " << killed.err;
      continue;
    }
    ++landed;
    const std::string left = readFile(sandbox.runtimeFile());
    const std::string settings = settingsOf(left);
    EXPECT_TRUE(settings == oldSettings || settings == newSettings) << "torn: " << left;
  }
  EXPECT_EQ(landed, 4);
}

// The account's own run grows the runtime file in place and its write stops
// part way, as on a full disk or at a quota: here at a file size limit, which
// also ends the run (SIGXFSZ). What is left reads back as the old settings,
// not as the new content cut inside a line; a later run saves the new ones.
TEST_F(GuardedFiles, AnInPlaceRewriteThatCannotGrowTheFileLeavesTheOldSettings) {
  ASSERT_EQ(sandbox.run({"args", "set", "--k", "aa.first", "--v", std::string(2000, 'f')}).status, 0);
  const std::string old = readFile(sandbox.runtimeFile());
  const std::string bigValue(8192, 'g');
  const std::vector<std::string> set = {"args", "set", "--k", "zz.big", "--v", bigValue};
  auto argsOf = [&](const std::string& runtime) {
    Sandbox twin;
    writeFile(twin.systemFile(), readFile(sandbox.systemFile()));
    writeFile(twin.runtimeFile(), runtime);
    return twin.run({"args", "list"}).out;
  };
  // An empty log keeps the limit from stopping the run before the rewrite.
  const fs::path log = sandbox.file("/opt/tarsel/kiv/log/kiv-cli.log");
  writeFile(log, "");
  giveTo(log, account("tarsel-kiv"), 0660);
  const std::string limit = "--fsize=" + std::to_string(old.size() + 512);
  auto cut = runAsAccount(set, {"/usr/bin/prlimit", limit});
  ASSERT_EQ(cut.status, 128 + SIGXFSZ) << cut.out << cut.err;
  ASSERT_TRUE(filesStartingWith(sandbox.file("/etc"), ".KIV").empty()) << "rewritten in place";
  EXPECT_EQ(argsOf(readFile(sandbox.runtimeFile())), argsOf(old));

  auto unlimited = runAsAccount(set);
  ASSERT_EQ(unlimited.status, 0) << unlimited.out << unlimited.err;
  EXPECT_TRUE(contains(argsOf(readFile(sandbox.runtimeFile())), bigValue));
}

// A save puts the temporary file's content on disk before it renames it over
// the file: a crash in between cannot leave an empty file under the name.
TEST_F(GuardedFiles, TheTemporaryFileIsSyncedBeforeItIsRenamed) {
  const fs::path trace = sandbox.file("/trace");
  // LeakSanitizer cannot run under ptrace and would fail the traced run at exit.
  auto vars = env();
  const char* asan = std::getenv("ASAN_OPTIONS");
  vars["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  auto run = runProgram(
      "/usr/bin/env",
      {"strace", "-o", trace.string(), "-e", "trace=openat,fsync,fdatasync,renameat,renameat2,rename",
       KIV_SANDBOX_BIN, "args", "set", "--k", "synced", "--v", "1"},
      vars);
  ASSERT_EQ(run.status, 0) << run.err;
  std::istringstream lines(readFile(trace));
  static const std::regex created(R"(openat\(.*"\.KIVEnvironments\.tmp-[^"]+".*O_CREAT.*\) = (\d+))");
  std::string fd;
  bool synced = false, renamed = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, created)) {
      fd = match[1];
      synced = false;
    } else if (!fd.empty() &&
               (contains(line, "fsync(" + fd + ")") || contains(line, "fdatasync(" + fd + ")"))) {
      synced = true;
    } else if (!fd.empty() && contains(line, "rename") && contains(line, ".KIVEnvironments.tmp-")) {
      renamed = true;
      EXPECT_TRUE(synced) << line;
    }
  }
  EXPECT_TRUE(renamed) << readFile(trace);
}

TEST_F(GuardedFiles, ASparseRuntimeFileOfTwoGiBUnderAMemoryLimitEndsWithAnError) {
  makeSparse(sandbox.runtimeFile(), off_t{2} << 30);
  writeFile(sandbox.systemFile(), "");
  // AddressSanitizer reserves far more address space than the limit allows,
  // so its build runs without one and shows the error and the absent copy.
#if defined(__SANITIZE_ADDRESS__)
  auto run = runProgram(KIV_SANDBOX_BIN, {"args", "list"}, env(true));
#else
  auto run = runProgram("/usr/bin/prlimit", {"--as=536870912", KIV_SANDBOX_BIN, "args", "list"}, env(true));
#endif
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(contains(run.out + run.err, "read /etc/KIVEnvironments: larger than 4194304 bytes"))
      << run.out << run.err;
  const fs::path old = sandbox.file("/etc/KIVEnvironments.old");
  EXPECT_TRUE(!fs::exists(old) || fs::file_size(old) < 4096);
  EXPECT_EQ(readFile(sandbox.systemFile()), "") << "nothing re-created";
}

// The package that connect uploads to Drovik, as the account may leave it: a
// link into a directory of its own, or a second name of a file only root may
// read. Either is refused before any request, naming the package.
TEST_F(GuardedFiles, APluginPackageLinkedElsewhereIsRefused) {
  const passwd kiv = account("tarsel-kiv");
  const fs::path theirs = accountHome(kiv);
  const fs::path package = sandbox.file("/opt/tarsel/kiv/plugin.zip");
  const fs::path secret = sandbox.file("/etc/secret");
  struct Case {
    const char* name;
    void (*plant)(const fs::path& package, const fs::path& theirs, const fs::path& secret);
    std::string error;
  };
  const Case cases[] = {
      {"link through the account's directory",
       [](const fs::path& at, const fs::path& home, const fs::path&) {
         writeZip(home / "plugin.zip", {{"manifest.json", "{}"}});
         fs::create_symlink(home / "plugin.zip", at);
       },
       ": not following a symbolic link through " + theirs.string() + ": owner " +
           std::to_string(kiv.pw_uid)},
      {"second name of root's file",
       [](const fs::path& at, const fs::path&, const fs::path& rootOnly) {
         fs::create_hard_link(rootOnly, at);
       },
       ": has more than one link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(secret, "root-only secret\n");
    giveTo(secret, account("root"), 0600);
    fs::remove(package);
    c.plant(package, theirs, secret);
    auto vars = env(true);
    vars["KIV_STRICT_EXIT"] = "1";
    auto run = runProgram(KIV_SANDBOX_BIN, connectArgs(), vars);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(contains(run.out + run.err, "open plugin package " + package.string() + c.error))
        << run.out << run.err;
    fs::remove(package);
    fs::remove(secret);
  }
}

// Every file a run opens, replaced by a FIFO and then by a sparse file far
// beyond any bound: each run ends within seconds with an error naming the
// file, and nothing changes.
TEST_F(GuardedFiles, EveryFileTheToolOpensRefusesAFifoAndAnOversizedFile) {
  ASSERT_EQ(sandbox.run({"export", "--key", "Str0ng!Key", "--file-name", "/opt/tarsel/kiv/good.tar"}).status,
            0);
  struct Case {
    const char* file;
    std::vector<std::string> args;
    bool recreate;       // with an emptied system file, so that .old is written
    const char* fifo;    // the error with a FIFO there, or nullptr where the file is never opened
    const char* sparse;  // the error with an oversized file there, or nullptr where it is never read
    bool strict = false;  // a failure the action reports is told by the exit status only then
  };
  const std::string pending = sandbox.file("/etc/KIVEnvironments.new").string();
  const std::string pendingFifo = "open " + pending + ": is not a regular file";
  const std::string pendingSparse = "read " + pending + ": larger than 4194304 bytes";
  const std::vector<std::string> importArgs = {"import", "--key", "Str0ng!Key", "--file-name",
                                               "/opt/tarsel/kiv/in.tar"};
  const std::string package = "open plugin package " + sandbox.file("/opt/tarsel/kiv/plugin.zip").string();
  const std::string packageFifo = package + ": is not a regular file";
  const std::string packageSparse = package + ": larger than 256 MiB";
  const Case cases[] = {
      {"/etc/KIVSystem",
       {"args", "list"},
       false,
       "open /etc/KIVSystem: is not a regular file",
       "read /etc/KIVSystem: larger than 4194304 bytes"},
      {"/etc/KIVEnvironments",
       {"args", "list"},
       false,
       "open /etc/KIVEnvironments: is not a regular file",
       "read /etc/KIVEnvironments: larger than 4194304 bytes"},
      {"/etc/KIVEnvironments.new", {"args", "list"}, false, pendingFifo.c_str(), pendingSparse.c_str()},
      {"/etc/KIVEnvironments.old",
       {"args", "list"},
       true,
       "open /etc/KIVEnvironments.old: is not a regular file",
       nullptr},
      {"/etc/KIVSystem.lock",
       {"args", "list"},
       false,
       "open /etc/KIVSystem.lock: is not a regular file",
       nullptr},
      {"/opt/tarsel/kiv/log/kiv-cli.log",
       {"args", "list"},
       false,
       "open /opt/tarsel/kiv/log/kiv-cli.log: is not a regular file",
       nullptr},
      {"/opt/tarsel/kiv/in.tar", importArgs, false,
       "failed to open file: open /opt/tarsel/kiv/in.tar: is not a regular file",
       "failed to open file: open /opt/tarsel/kiv/in.tar: larger than 16 MiB"},
      {"/opt/tarsel/kiv/plugin.zip", connectArgs(), false, packageFifo.c_str(), packageSparse.c_str(), true},
  };
  const std::string system = readFile(sandbox.systemFile());
  for (const Case& c : cases) {
    for (bool fifo : {true, false}) {
      const char* error = fifo ? c.fifo : c.sparse;
      if (error == nullptr) continue;
      SCOPED_TRACE(std::string(c.file) + (fifo ? " as a FIFO" : " as a sparse file"));
      const fs::path at = sandbox.file(c.file);
      fs::path saved = at.string() + ".saved";
      const bool existed = fs::exists(at);
      if (existed) fs::rename(at, saved);
      if (fifo) {
        ASSERT_EQ(::mkfifo(at.c_str(), 0660), 0);
      } else {
        makeSparse(at, off_t{3} << 30);
      }
      if (c.recreate) writeFile(sandbox.systemFile(), "");
      const auto before = snapshot(sandbox.file("/etc"));
      const auto start = std::chrono::steady_clock::now();
      auto vars = env(true);
      if (c.strict) vars["KIV_STRICT_EXIT"] = "1";
      auto run = runProgram(KIV_SANDBOX_BIN, c.args, vars);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      EXPECT_NE(run.status, 0) << run.out << run.err;
      EXPECT_TRUE(contains(run.out + run.err, error)) << run.out << run.err;
      EXPECT_EQ(snapshot(sandbox.file("/etc")), before);
      fs::remove(at);
      if (existed) fs::rename(saved, at);
      writeFile(sandbox.systemFile(), system);
    }
  }
}

}  // namespace
}  // namespace kiv::testing
