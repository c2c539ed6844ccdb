#include "privsep/test_hook.hpp"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): raise() with the POSIX signals
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "privsep/messages.hpp"
#include "util/paths.hpp"

namespace kiv::privsep {
namespace {

void report(std::string_view what, bool done) {
  std::cerr << "worker probe " << what << ": "
            << (done ? "allowed" : std::string("refused (") + std::strerror(errno) + ")") << "\n"
            << std::flush;
}

void probe() {
  int fd = ::open("/etc/shadow", O_RDONLY | O_CLOEXEC);
  report("read /etc/shadow", fd >= 0);
  const std::string made = paths::sandboxRootPath() + "/worker-made";
  fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  report("create a file", fd >= 0);
  char* argv[] = {const_cast<char*>("true"), nullptr};
  ::execve("/bin/true", argv, nullptr);
  report("execute /bin/true", false);
  report("trace the monitor", ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr) == 0);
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
  } else if (mode == "forged-record") {
    WorkerOutcome outcome;
    outcome.drovik = {{"URL", "https://drovik.example\nkiv.system.master-key=forged"}};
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
  TestHook hook{value, 0};
  constexpr std::string_view kKillAt = "kill-at-log=";
  if (hook.mode.starts_with(kKillAt))
    hook.killAtLine = std::strtol(hook.mode.c_str() + kKillAt.size(), nullptr, 10);
  return hook;
}

void runTestHook(const TestHook& hook, const Channel& channel) {
  if (hook.mode == "probe") {
    probe();
  } else if (hook.mode == "segv") {
    ::raise(SIGSEGV);
  } else if (hook.killAtLine == 0 && hook.mode != "kill-before-outcome") {
    lie(hook.mode, channel);
  }
}

}  // namespace kiv::privsep
