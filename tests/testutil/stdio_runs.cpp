/*
 * Runs a child with unusual standard streams and gathers what it wrote until the streams end, then
 * its exit status. Both runners share spawn, which puts the child's input on /dev/null and its
 * outputs on the descriptors passed in, and waitStatus, which reaps it. The parent closes its
 * copies of the child's ends right after spawn, or the read loops would never see an end.
 */
#include "testutil/stdio_runs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "testutil/sandbox.hpp"

namespace kiv::testing {
namespace {
int waitStatus(pid_t pid) {
  int status = 0;
  // A signal handled while waiting interrupts waitpid; without the retry the child would stay
  // unreaped and status would read as 0.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts the program with standard input at its end and the given output
// descriptors.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, int out, int err) {
  int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0) throw std::runtime_error("cannot open /dev/null");
  const ChildExec exec(program, args, env);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(nothing, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    exec.run();
  }
  ::close(nothing);
  return pid;
}
}  // namespace

TerminalRun runWithTerminalStderr(const std::string& program, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  const std::function<void(const std::string&)>& onTerminal) {
  // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
  char slaveName[128];
  if (::ptsname_r(master, slaveName, sizeof slaveName) != 0) throw std::runtime_error("no pty name");
  int slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  int outPipe[2];
  if (slave < 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("no pty slave or pipe");

  pid_t pid = spawn(program, args, env, outPipe[1], slave);
  ::close(slave);
  ::close(outPipe[1]);

  TerminalRun result;
  bool outOpen = true, terminalOpen = true;
  while (outOpen || terminalOpen) {
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {terminalOpen ? master : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[4096];
    // Events other than POLLIN, such as a hangup, also lead to a read, whose result decides
    // whether the stream has ended.
    if (fds[0].revents != 0) {
      ssize_t n = ::read(outPipe[0], buffer, sizeof buffer);
      if (n <= 0) outOpen = false;
      else result.out.append(buffer, static_cast<size_t>(n));
    }
    if (fds[1].revents != 0) {
      // Once the last holder of the slave has gone, the master reads EIO.
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) {
        terminalOpen = false;
      } else {
        result.terminal.append(buffer, static_cast<size_t>(n));
        // Runs inside the read loop with all the text so far, so it may see the same line more
        // than once, and no output is read until it returns.
        if (onTerminal) onTerminal(result.terminal);
      }
    }
  }
  ::close(outPipe[0]);
  ::close(master);
  result.status = waitStatus(pid);
  return result;
}

ClosedOutputRun runWithClosedStdout(const std::string& program, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ::close(outPipe[0]);
  // The read end is already closed, so no process holds it. A child that writes to stdout with
  // SIGPIPE at its default action dies of signal 13 on Linux, giving status 128 + 13 = 141.
  pid_t pid = spawn(program, args, env, outPipe[1], errPipe[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ClosedOutputRun result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(errPipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.err.append(buffer, static_cast<size_t>(n));
  }
  ::close(errPipe[0]);
  result.status = waitStatus(pid);
  return result;
}

}  // namespace kiv::testing
