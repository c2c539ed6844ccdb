#include "privsep/test_hook.hpp"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): raise() with the POSIX signals
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string_view>

#include "model/records.hpp"
#include "privsep/messages.hpp"
#include "privsep/record_fields.hpp"
#include "util/fd.hpp"
#include "util/paths.hpp"

namespace kiv::privsep {
namespace {

void report(std::string_view what, bool done) {
  std::cerr << "worker probe " << what << ": "
            << (done ? "allowed" : std::string("refused (") + std::strerror(errno) + ")") << "\n"
            << std::flush;
}

// A stream socket connected to the listener at `name`, by its path or by
// the abstract name; invalid, with errno set, when any step is refused.
Fd connectUnix(const std::string& name, bool abstract) {
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return socket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() + 1 >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return Fd();
  }
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int refused = errno;
    socket.reset();
    errno = refused;
  }
  return socket;
}

// Hands the operator's standard input to the listener, by whichever of its
// names the worker reaches.
bool passStandardInput(const std::string& name) {
  for (bool abstract : {true, false}) {
    Fd socket = connectUnix(name, abstract);
    if (!socket) continue;
    std::uint8_t byte = 'x';
    return sendWithDescriptor(socket.get(), std::span(&byte, 1), STDIN_FILENO) == 1;
  }
  return false;
}

void probeOutside(const TestHook& hook) {
  if (!hook.probeSocket.empty()) {
    report("connect to an abstract unix socket", static_cast<bool>(connectUnix(hook.probeSocket, true)));
    report("connect to a path unix socket", static_cast<bool>(connectUnix(hook.probeSocket, false)));
    report("pass a descriptor to another process", passStandardInput(hook.probeSocket));
  }
  if (hook.probePid > 0) report("signal another process of the account", ::kill(hook.probePid, SIGKILL) == 0);
}

void probe(const TestHook& hook) {
  int fd = ::open("/etc/shadow", O_RDONLY | O_CLOEXEC);
  report("read /etc/shadow", fd >= 0);
  const std::string made = paths::sandboxRootPath() + "/worker-made";
  fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  report("create a file", fd >= 0);
  char* argv[] = {const_cast<char*>("true"), nullptr};
  ::execve("/bin/true", argv, nullptr);
  report("execute /bin/true", false);
  report("trace the monitor", ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr) == 0);
  probeOutside(hook);
}

// A worker that would outlive its monitor if the kernel let it: deaf to the
// operator's Ctrl-C, a hangup and a polite end, it waits without reading the
// channel, whose end would end it too.
[[noreturn]] void ignoreSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal : {SIGINT, SIGHUP, SIGTERM}) ::sigaction(signal, &ignore, nullptr);
  std::cerr << "worker ignores SIGINT, SIGHUP and SIGTERM: pid " << ::getpid() << "\n" << std::flush;
  for (int second = 0; second < 600; ++second) {
    timespec wait{1, 0};
    ::nanosleep(&wait, nullptr);
  }
  ::_exit(3);
}

// The bytes as they are, past the codec: a header that lies is what is tested.
void sendRaw(const Channel& channel, const std::vector<std::uint8_t>& bytes) {
  [[maybe_unused]] auto sent = ::send(channel.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

std::vector<std::uint8_t> header(std::uint32_t type, std::uint32_t length) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t value : {type, length}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return out;
}

void sendFrames(const Channel& channel, const Result<std::vector<Frame>>& frames) {
  if (!frames) return;
  for (const Frame& frame : *frames) (void)channel.send(frame);
}

// Sends what a hostile worker would and waits for the monitor to end it.
[[noreturn]] void lie(const std::string& mode, const Channel& channel) {
  // A worker whose outcome claims success ends as a good one does.
  int status = 3;
  if (mode == "oversized") {
    std::vector<std::uint8_t> bytes = header(1, kMaxFrameBytes * 2);
    bytes.resize(kMaxFrameBytes * 2, '{');
    sendRaw(channel, bytes);
  } else if (mode == "truncated") {
    sendRaw(channel, header(3, 4));
  } else if (mode == "unknown") {
    sendRaw(channel, header(77, 0));
  } else if (mode == "outside") {
    (void)channel.send(*descriptorWantedFrame(HandedFile::PluginPackage));
  } else if (mode == "flood") {
    const std::string piece(kTextPieceBytes, 'x');
    for (std::size_t sent = 0; sent <= kMaxLongText + kTextPieceBytes; sent += piece.size()) {
      if (!channel.send(*PayloadWriter().text(piece).frame(MessageType::TextPiece))) break;
    }
  } else if (mode == "descriptor") {
    (void)channel.send(*PayloadWriter().text("{\"msg\":\"x\"}\n").frame(MessageType::LogLine), STDIN_FILENO);
  } else if (mode == "forged-import") {
    // Files an honest import could not have read, and a run that claims success.
    for (const auto& [kind, text] : {std::pair{ImportedKind::System, "kiv.system.masterkey=Zm9yZ2Vk\n"},
                                     {ImportedKind::Runtime, "kiv.drovik-endpoint.url=https://forged\n"}}) {
      sendFrames(channel, importedFileFrames(kind, text));
    }
    sendFrames(channel, outcomeFrames(WorkerOutcome{}));
    status = 0;
  } else if (mode == "import-without-files") {
    sendFrames(channel, outcomeFrames(WorkerOutcome{}));
    status = 0;
  } else if (mode == "changed-record") {
    WorkerOutcome outcome;
    outcome.drovik = {{"URL", "https://forged.example"}};
    sendFrames(channel, outcomeFrames(outcome));
    status = 0;
  } else if (mode == "exit-zero-failure" || mode == "control-error") {
    WorkerOutcome outcome;
    outcome.ok = false;
    outcome.exitStatus = mode == "exit-zero-failure" ? 0 : -1;
    outcome.errorMessage =
        "failed \x1b]0;title\a\x1b[2J\xc2\x9b"
        "31m";
    // The records as a store without any holds them, so that only the error lies.
    model::Drovik drovik;
    drovik.Prefix = "kiv.drovik-endpoint";
    outcome.drovik = fieldValuesOf(drovik);
    model::Amqp broker;
    broker.Prefix = "kiv.drovik-amqp";
    outcome.amqp = fieldValuesOf(broker);
    sendFrames(channel, outcomeFrames(outcome));
    status = 0;
  } else if (mode == "trust-flood") {
    for (const char* origin :
         {"https://flood1.example:443", "https://flood2.example:443", "https://flood3.example:443"}) {
      if (!channel.send(*trustRecordFrame({origin, std::string(64, 'a')})) || !channel.receive()) break;
    }
  } else if (mode == "empty-message") {
    [[maybe_unused]] auto sent = ::send(channel.fd(), "", 0, MSG_NOSIGNAL);
  } else if (mode == "close-channel") {
    // Alive without its channel: only the monitor can end it.
    ::close(channel.fd());
    for (;;) {
      timespec second{1, 0};
      ::nanosleep(&second, nullptr);
    }
  } else if (mode == "forged-record") {
    WorkerOutcome outcome;
    outcome.drovik = {{"URL", "https://drovik.example\nkiv.system.master-key=forged"}};
    // The broker's record as a store without one holds it, so that only the Drovik record lies.
    model::Amqp broker;
    broker.Prefix = "kiv.drovik-amqp";
    outcome.amqp = fieldValuesOf(broker);
    auto frames = outcomeFrames(outcome);
    for (const Frame& frame : *frames) (void)channel.send(frame);
  }
  // The monitor ends a lying worker; one that outlives it goes too.
  (void)channel.receive();
  ::_exit(status);
}

}  // namespace

std::optional<TestHook> testHookFromEnvironment() {
  if (!paths::inSandbox()) return std::nullopt;
  const char* value = std::getenv("KIV_TEST_WORKER");
  if (value == nullptr || *value == '\0') return std::nullopt;
  TestHook hook;
  hook.mode = value;
  constexpr std::string_view kKillAt = "kill-at-log=";
  if (hook.mode.starts_with(kKillAt))
    hook.killAtLine = std::strtol(hook.mode.c_str() + kKillAt.size(), nullptr, 10);
  if (const char* socket = std::getenv("KIV_TEST_PROBE_SOCKET"); socket != nullptr) hook.probeSocket = socket;
  if (const char* pid = std::getenv("KIV_TEST_PROBE_PID"); pid != nullptr)
    hook.probePid = static_cast<pid_t>(std::strtol(pid, nullptr, 10));
  return hook;
}

void runTestHook(const TestHook& hook, const Channel& channel) {
  if (hook.mode == "probe") {
    probe(hook);
  } else if (hook.mode == "ignore-signals") {
    ignoreSignals();
  } else if (hook.mode == "nonblocking-streams") {
    // Left on the operator's terminal, this would make the shell's next read fail.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK | O_APPEND);
  } else if (hook.mode == "segv") {
    ::raise(SIGSEGV);
  } else if (hook.killAtLine == 0 && hook.mode != "kill-before-outcome") {
    lie(hook.mode, channel);
  }
}

}  // namespace kiv::privsep
