#include "testutil/sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testutil/sigpipe.hpp"

namespace kiv::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kivtest-XXXXXX").string();
  // mkdtemp writes the generated name over the X's in place, so pattern holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string, which systemctlCalls turns into an empty
// list before the first call.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

ChildExec::ChildExec(std::string program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env)
    : program_(std::move(program)) {
  strings_.push_back(program_);
  strings_.insert(strings_.end(), args.begin(), args.end());
  const std::size_t argc = strings_.size();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // A variable given in env is left out here and added below, so the new value is its sole
    // entry: with PATH in env, the inherited PATH= line is skipped.
    if (!env.contains(std::string(text.substr(0, text.find('='))))) strings_.emplace_back(text);
  }
  for (const auto& [key, value] : env) strings_.push_back(key + "=" + value);
  // Pointers are taken once strings_ is complete, since growing it could move the text they point
  // to. With two arguments argc is 3, so indexes 0 to 2 go to argv_ and the rest to envp_.
  for (std::size_t i = 0; i < strings_.size(); ++i) (i < argc ? argv_ : envp_).push_back(strings_[i].data());
  argv_.push_back(nullptr);
  envp_.push_back(nullptr);
}

void ChildExec::run() const {
  // The program starts with SIGPIPE as a shell would give it, whatever the
  // forking thread had.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
  ::execve(program_.c_str(), argv_.data(), envp_.data());
  ::_exit(127);
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, const std::string& input, bool closeStdin,
                     std::optional<std::chrono::milliseconds> killAfter) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const ChildExec exec(program, args, env);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    exec.run();
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // A program that ends without reading all of its input: the write fails.
  const SigpipeBlock feedingInput;

  RunResult result;
  size_t written = 0;
  int inFd = inPipe[1];
  if (closeStdin || input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  const auto deadline = std::chrono::steady_clock::now() + killAfter.value_or(std::chrono::milliseconds(0));
  bool killed = false;
  while (outOpen || errOpen) {
    int wait = -1;
    if (killAfter && !killed) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
      } else {
        wait = static_cast<int>(left.count());
      }
    }
    pollfd fds[3] = {
        {outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (::poll(fds, 3, wait) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          (i == 0 ? outOpen : errOpen) = false;
        } else {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        }
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

bool runningAsRoot() { return ::geteuid() == 0; }

void ensureServiceAccount() {
  if (!runningAsRoot() || ::getpwnam("tarsel-kiv") != nullptr) return;
  // As the package's maintainer script makes it, so that a later package test finds the same account.
  std::system(
      "useradd --system --user-group --no-create-home --home-dir /opt/tarsel/kiv --shell /usr/sbin/nologin "
      "--comment 'kiv configuration tool' tarsel-kiv >/dev/null 2>&1");
}

void ensureWorkerAccount() {
  if (!runningAsRoot() || ::getpwnam("tarsel-kiv-worker") != nullptr) return;
  std::system(
      "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "
      "--comment 'kiv unprivileged worker' tarsel-kiv-worker >/dev/null 2>&1");
}

Sandbox::Sandbox() {
  ensureServiceAccount();
  ensureWorkerAccount();
  fs::create_directories(root() / "etc");
  fs::create_directories(root() / "opt/tarsel/kiv/log");
  fs::create_directories(root() / "bin");
  writeFile(root() / "bin/systemctl",
            "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/systemctl.calls\"\n"
            "readlink /proc/self/fd/0 > \"$(dirname \"$0\")/systemctl.stdin\"\n"
            "[ -e \"$(dirname \"$0\")/systemctl.fail\" ] && exit 3\nexit 0\n");
  fs::permissions(root() / "bin/systemctl",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::vector<std::string> Sandbox::systemctlCalls() const {
  std::vector<std::string> calls;
  std::istringstream in(readFile(root() / "bin/systemctl.calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

std::string Sandbox::systemctlInput() const {
  std::string target = readFile(root() / "bin/systemctl.stdin");
  if (!target.empty() && target.back() == '\n') target.pop_back();
  return target;
}

void Sandbox::failSystemctl() const { writeFile(root() / "bin/systemctl.fail", ""); }

std::map<std::string, std::string> Sandbox::env() const {
  const char* path = std::getenv("PATH");
  return {{"KIV_SANDBOX_ROOT", root().string()},
          {"PATH", (root() / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& input) const {
  return runProgram(KIV_SANDBOX_BIN, args, env(), input);
}

}  // namespace kiv::testing
