#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A program start prepared before fork(): a child forked from a process with
// threads may not allocate (another thread may have held the allocator's lock
// at the fork), so the argument and environment arrays are built here and the
// child only calls execve.
class ChildExec {
 public:
  // The environment is this process's with `env` added or replaced.
  ChildExec(std::string program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env);
  // In the child: replaces the process, with SIGPIPE at its default action
  // and unblocked; exits 127 when that fails.
  [[noreturn]] void run() const;

 private:
  std::string program_;
  std::vector<std::string> strings_;
  std::vector<char*> argv_, envp_;
};

// Runs a program with arguments, extra environment and standard input. With
// `killAfter`, a program still running then is killed (status 137), so that
// a test of a time limit fails at its own bound rather than CTest's.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}, const std::string& input = "",
                     bool closeStdin = false, std::optional<std::chrono::milliseconds> killAfter = {});

// A sandbox root for kiv-sandbox: etc/, opt/tarsel/kiv/log/ and a bin/ with a
// recording fake systemctl first on PATH.
class Sandbox {
 public:
  Sandbox();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path file(const std::string& realPath) const { return root() / realPath.substr(1); }
  std::filesystem::path systemFile() const { return file("/etc/KIVSystem"); }
  std::filesystem::path runtimeFile() const { return file("/etc/KIVEnvironments"); }
  std::filesystem::path logFile() const { return file("/opt/tarsel/kiv/log/kiv-cli.log"); }
  // Lines the fake systemctl was called with ("restart kiv.service").
  std::vector<std::string> systemctlCalls() const;
  // What the last call of the fake systemctl had as standard input ("/dev/null").
  std::string systemctlInput() const;
  // Makes the fake systemctl fail from now on.
  void failSystemctl() const;

  std::map<std::string, std::string> env() const;
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const;

 private:
  TempDir dir_;
};

// Creates the service account when running as root and it is missing.
void ensureServiceAccount();
// The worker's own account (privsep/confine.hpp), made as the maintainer script makes it.
void ensureWorkerAccount();
bool runningAsRoot();

}  // namespace kiv::testing
