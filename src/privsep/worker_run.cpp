#include "privsep/worker_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): kill() is declared here
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "commands/action_outcome.hpp"
#include "log/log.hpp"
#include "privsep/confine.hpp"
#include "privsep/record_fields.hpp"
#include "privsep/sanitizer_build.hpp"
#include "privsep/test_hook.hpp"
#include "store/config_archive.hpp"
#include "util/accounts.hpp"
#include "util/errno_error.hpp"
#include "util/paths.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif
#endif

namespace kiv::privsep {
namespace {

// The worker's status when it could not confine itself (EX_SOFTWARE).
constexpr int kNotConfined = 70;

[[noreturn]] void endWorker(int status) {
  // The worker never returns into the monitor's stack; the leak check that
  // exit would run is run here, in the build that has it.
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0 && status == 0) status = 23;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  if (__lsan_do_recoverable_leak_check() != 0 && status == 0) status = 23;
#endif
#endif
  ::_exit(status);
}

// Every descriptor but the standard ones and the channel: the lock, the log
// and anything else the monitor holds stays out of the worker's reach.
void closeInherited(int keep) {
  if (keep > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

Status sendAll(const Channel& channel, const Result<std::vector<Frame>>& frames) {
  if (!frames) return fail(frames.error());
  for (const Frame& frame : *frames) {
    if (auto sent = channel.send(frame); !sent) return sent;
  }
  return {};
}

WorkerOutcome outcomeOf(const Status& ran, const cli::Invocation& inv, const store::ConfigService& config) {
  WorkerOutcome outcome;
  outcome.ok = ran.has_value();
  if (!ran) {
    outcome.errorMessage = ran.error().message();
    outcome.errorKind = ran.error().kind();
    outcome.exitStatus = ran.error().isExitRequest() ? ran.error().exitStatus() : -1;
  }
  outcome.failureNoted = inv.failures().noted();
  outcome.notedKind = inv.failures().kind();
  outcome.drovik = fieldValuesOf(config.GetDrovikModel());
  outcome.amqp = fieldValuesOf(config.GetAMQPModel());
  return outcome;
}

[[noreturn]] void runWorker(const Channel& channel, const cli::Action& action, WorkerLink& link,
                            store::ConfigService& config, const cli::Invocation& inv,
                            const std::optional<WorkerIds>& ids, pid_t monitor) {
  const std::optional<TestHook> hook = testHookFromEnvironment();
  // Log lines go to the monitor, which holds the file.
  if (log::ready()) {
    log::install(log::Logger::forwarding([&channel, &hook, lines = 0L](std::string_view line) mutable {
      if (hook && hook->killAtLine == ++lines) ::raise(SIGKILL);
      [[maybe_unused]] auto sent = sendAll(channel, logLineFrames(line));
    }));
  }
  closeInherited(channel.fd());
  auto confined = confineWorker(ids, monitor);
  if (!confined) {
    log::error("Failed to confine the worker", {{"error", confined.error()}});
    endWorker(kNotConfined);
  }
  log::info("Worker confined", {{"restrictions", describe(*confined)}});
  if (hook) runTestHook(*hook, channel);
  link.attach(channel);
  const Status ran = action(inv);
  inv.out().flush();
  inv.err().flush();
  if (hook && hook->mode == "kill-before-outcome") ::raise(SIGKILL);
  auto sent = sendAll(channel, outcomeFrames(outcomeOf(ran, inv, config)));
  endWorker(sent ? 0 : 1);
}

std::string endOf(int status) {
  if (WIFSIGNALED(status))
    return fmt::format("was ended by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNotConfined) return "could not confine itself";
  return fmt::format("exited with status {}", WEXITSTATUS(status));
}

// How long a worker may take to end after its outcome (the sanitizer
// build's leak check runs then).
constexpr int kWorkerEndGrace = 30'000;

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// How long a worker that closed its channel may take to end by itself: its
// exit closes the channel just before it can be reaped.
constexpr int kWorkerCloseGrace = 2'000;

struct WorkerEnd {
  int status = 0;
  bool endedByMonitor = false;  // it had not ended within the grace
};

// The worker's end, ending it first when it has not ended within
// `milliseconds`.
WorkerEnd reapWithin(pid_t pid, int milliseconds) {
  Fd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  pollfd ended{watch.get(), POLLIN, 0};
  const bool endedByMonitor = !watch || ::poll(&ended, 1, milliseconds) <= 0;
  if (endedByMonitor) ::kill(pid, SIGKILL);
  return {reap(pid), endedByMonitor};
}

// One line, nothing taken from the worker, a failed run. A worker that was
// killed (out of memory, by the operator) may succeed when run again.
// Root's records of accepted certificates are written while the worker
// runs (the operator's own answer): the line says so when there were any.
Status workerFailed(const cli::Invocation& inv, const std::string& why, ErrorKind kind,
                    bool trustRecorded = false) {
  inv.err() << "the worker process " << why
            << (trustRecorded ? "; only the accepted certificates were recorded\n" : "; nothing was saved\n")
            << std::flush;
  log::error("The worker process failed", {{"error", why}});
  inv.failures().note(kind);
  return fail(Error::exitNow(1));
}

// The file status flags the worker can change on the standard streams,
// kept from before it ran and put back once it ended. The streams are open
// files the worker shares with the operator's shell: a terminal it left
// non-blocking would fail the shell's next read.
class StandardStreamFlags {
 public:
  StandardStreamFlags() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) flags_[fd] = ::fcntl(fd, F_GETFL);
  }
  ~StandardStreamFlags() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      const int now = ::fcntl(fd, F_GETFL);
      if (flags_[fd] < 0 || now < 0) continue;
      const int kept = (now & ~kSettable) | (flags_[fd] & kSettable);
      if (kept != now) ::fcntl(fd, F_SETFL, kept);
    }
  }
  StandardStreamFlags(const StandardStreamFlags&) = delete;
  StandardStreamFlags& operator=(const StandardStreamFlags&) = delete;

 private:
  static constexpr int kSettable = O_NONBLOCK | O_APPEND | O_ASYNC;
  std::array<int, 3> flags_{};
};

class RootServices : public MonitorServices {
 public:
  RootServices(const cli::Invocation& inv, const store::ConfigService& config) : inv_(inv), config_(config) {}
  void appendLog(std::string_view line) override { log::logger().appendLine(line); }
  Result<std::pair<Fd, GivenFile>> open(HandedFile file) override {
    switch (file) {
      case HandedFile::PluginPackage: {
        auto package = drovik::OpenPluginPackageFile(paths::resolve(paths::kPluginPackageFile));
        if (!package) return fail(package.error());
        return std::pair{std::move(package->file), GivenFile{package->size, package->path}};
      }
      case HandedFile::ImportArchive: {
        const std::string name = inv_.flag("file-name");
        auto archive = store::openArchiveFile(paths::onDisk(name), paths::cleanPath(name));
        if (!archive) return fail(archive.error());
        struct stat st {};
        if (::fstat(archive->get(), &st) != 0) return fail(errnoError("stat", paths::cleanPath(name)));
        return std::pair{std::move(*archive),
                         GivenFile{static_cast<std::uint64_t>(st.st_size), paths::cleanPath(name)}};
      }
    }
    return fail("no such file");
  }
  TrustAnswer readTrust() override {
    auto records = store::TrustRecords::read();
    if (!records) return {fail(records.error()), false, {}};
    return {{}, records->exist(), {records->byOrigin().begin(), records->byOrigin().end()}};
  }
  Status recordTrust(const TrustEntry& entry) override {
    return store::TrustRecords::record(entry.origin, entry.fingerprint);
  }
  FieldValues storedRecord(StoredRecord record) override {
    return record == StoredRecord::Drovik ? fieldValuesOf(config_.GetDrovikModel())
                                          : fieldValuesOf(config_.GetAMQPModel());
  }

 private:
  const cli::Invocation& inv_;
  const store::ConfigService& config_;
};

// The records the worker left, checked as a save would check them; the
// post-run hook saves them once they are in the monitor's store.
Result<std::pair<model::Drovik, model::Amqp>> checkedRecords(const WorkerOutcome& outcome,
                                                             const store::ConfigService& config) {
  auto drovik = recordFrom<model::Drovik>(outcome.drovik);
  if (!drovik) return fail(drovik.error());
  auto amqp = recordFrom<model::Amqp>(outcome.amqp);
  if (!amqp) return fail(amqp.error());
  if (auto storable = config.CheckDrovikModel(*drovik); !storable)
    return fail(wrapError("the worker's Drovik record cannot be stored: ", storable.error()));
  return std::pair{std::move(*drovik), std::move(*amqp)};
}

Status statusOf(const WorkerOutcome& outcome, const cli::Invocation& inv) {
  if (outcome.failureNoted) inv.failures().note(outcome.notedKind);
  if (outcome.ok) return {};
  if (outcome.exitStatus >= 0) return fail(Error::exitNow(outcome.exitStatus));
  return fail(Error(outcome.errorMessage).withKind(outcome.errorKind));
}

Status runInWorker(const cli::Action& action, const CommandTable& table, WorkerLink& link,
                   store::ConfigService& config, const cli::Invocation& inv) {
  std::optional<WorkerIds> ids;
  if (IsRootUser()) {
    auto found = lookupWorkerAccount();
    if (!found) return workerFailed(inv, "cannot start: " + found.error().message(), ErrorKind::Other);
    ids = *found;
  }
  auto ends = Channel::pair();
  if (!ends) return workerFailed(inv, "cannot start: " + ends.error().message(), ErrorKind::Temporary);
  // Nothing buffered here may be written twice, once by each process.
  inv.out().flush();
  inv.err().flush();
  std::cout.flush();
  std::cerr.flush();
  const pid_t monitor = ::getpid();
  // Declared before the fork, so that it ends after every way the worker is reaped.
  const StandardStreamFlags streamFlags;
  const pid_t pid = ::fork();
  if (pid < 0)
    return workerFailed(inv, "cannot start: " + std::string(std::strerror(errno)), ErrorKind::Temporary);
  if (pid == 0) {
    ends->first = Channel(Fd());
    runWorker(ends->second, action, link, config, inv, ids, monitor);
  }
  ends->second = Channel(Fd());
  const Channel& channel = ends->first;

  RootServices services(inv, config);
  MonitorSession session(table, services);
  auto failed = [&inv, &session](const std::string& why, ErrorKind kind) {
    return workerFailed(inv, why, kind, session.trustRecorded());
  };
  auto stop = [pid, &failed](const Error& why) {
    ::kill(pid, SIGKILL);
    reap(pid);
    return failed("was stopped: " + why.message(), ErrorKind::Other);
  };
  while (!session.finished()) {
    auto received = channel.receive();
    if (!received && !received.error().is(errPeerClosed)) return stop(received.error());
    if (!received) {
      // Whatever ended it, it does not go on without its channel. A kill
      // of the monitor's own is not the worker's cause of death: such a
      // worker closed its channel, and would do so again.
      const WorkerEnd end = reapWithin(pid, kWorkerCloseGrace);
      if (end.endedByMonitor) return failed("closed its channel before it finished", ErrorKind::Other);
      const int status = end.status;
      const bool killed = WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM);
      return failed(endOf(status) + " before it finished", killed ? ErrorKind::Temporary : ErrorKind::Other);
    }
    auto answer = session.handle(std::move(*received));
    if (!answer) return stop(answer.error());
    if (const std::optional<MonitorSession::Answer>& reply = *answer; reply.has_value()) {
      if (auto sent = channel.send(reply->frame, reply->descriptor.get()); !sent) return stop(sent.error());
    }
  }
  const std::optional<WorkerOutcome>& outcome = session.outcome();
  if (!outcome.has_value()) return stop(Error("the session ended without an outcome"));
  // An import hands back whole files instead (below); its records are in them.
  const bool imports = static_cast<bool>(table.adoptImported);
  Result<std::pair<model::Drovik, model::Amqp>> records = fail("not taken");
  if (!imports) {
    records = checkedRecords(*outcome, config);
    if (!records) return stop(records.error());
  }
  // Its next read ends; a worker that does not end then is ended.
  ends->first = Channel(Fd());
  const WorkerEnd end = reapWithin(pid, kWorkerEndGrace);
  if (end.endedByMonitor) return failed("did not end after its outcome", ErrorKind::Other);
  if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0)
    return failed(endOf(end.status) + " at its end", ErrorKind::Other);
  if (imports) {
    if (!outcome->ok) return statusOf(*outcome, inv);
    // The files come from the worker's reading of an outside archive: root
    // takes them only as texts that its own checks accept, and the records
    // of the outcome, which the files already hold, are not taken besides.
    const ImportedFiles& imported = session.imported();
    if (!imported.system || !imported.runtime)
      return failed("ended the import without handing back both files", ErrorKind::Other);
    if (auto adopted = table.adoptImported(imported); !adopted) return adopted;
    return statusOf(*outcome, inv);
  }
  // The records the command does not change stay root's own, whatever came.
  auto changes = [&table](StoredRecord record) {
    return std::find(table.changes.begin(), table.changes.end(), record) != table.changes.end();
  };
  if (changes(StoredRecord::Drovik)) config.SetDrovikModel(records->first);
  if (changes(StoredRecord::Amqp)) config.SetAMQPModel(records->second);
  return statusOf(*outcome, inv);
}

}  // namespace

cli::Action inWorker(cli::Action action, CommandTable table, std::shared_ptr<WorkerLink> link,
                     store::ConfigService& config) {
  return [action = std::move(action), table = std::move(table), link = std::move(link),
          &config](const cli::Invocation& inv) { return runInWorker(action, table, *link, config, inv); };
}

}  // namespace kiv::privsep
