/*
 * Finds, starts or sets up the RabbitMQ broker that test processes share, and stops a node of its
 * own once nobody needs it. The CTest step and shared() both take the guard lock and go through
 * ensureRunning, which reuses our node, starts one, or prepares a foreign broker. The state
 * directory carries what later processes need: the passwords, and a marker with the owner, the
 * process group and whether epmd came with the node. stopIfUnused reads that marker and probes the
 * users lock before it stops the node. The administrative calls go through ctl to rabbitmqctl, and
 * the listings parse its JSON output.
 */
#include "testutil/broker.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testutil/amqp_test_client.hpp"
#include "testutil/broker_node.hpp"
#include "testutil/ports.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// Every process of every build on this machine shares the one broker on the
// fixed ports. Two lock files next to the state directory coordinate them:
// the guard serialises starting and stopping; every process that uses the
// broker holds the users lock shared, and the node is stopped only when
// nobody holds it.
class LockFile {
 public:
  // O_NOFOLLOW and the owner check matter because the default path lies in /tmp, where another
  // user could have put a file or link of this name first. O_CLOEXEC keeps the descriptor out of
  // executed programs: a flock lasts until every inherited copy is closed, so a long-lived child
  // would keep holding it.
  static Result<LockFile> open(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
      if (fd >= 0) ::close(fd);
      return fail("can't use the lock file " + path.string());
    }
    return LockFile(fd);
  }
  // The source is left with -1, so its destructor doesn't close the descriptor and drop the lock
  // that has just moved.
  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&&) = delete;
  ~LockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Blocks until the lock is granted; a wait interrupted by a signal starts again.
  void lock(int operation) {
    while (::flock(fd_, operation) != 0 && errno == EINTR) {
    }
  }
  // Conflicts count per open of the file, not per process: a shared lock this process took through
  // another LockFile makes an exclusive try fail too.
  bool tryLock(int operation) { return ::flock(fd_, operation | LOCK_NB) == 0; }

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_;
};

// Both files lie beside the state directory (/tmp/kiv-test-broker-1000.lock for uid 1000), not in
// it: startNode wipes the directory, and a process that then recreated a lock file would lock a
// different file than the earlier holders.
fs::path guardPath() { return LocalBroker::stateDir().string() + ".lock"; }
fs::path usersPath() { return LocalBroker::stateDir().string() + ".users"; }

// The lock lasts as long as the returned object, so callers keep it in a local variable for the
// whole start or stop.
Result<LockFile> lockGuard() {
  auto guard = LockFile::open(guardPath());
  if (guard) guard->lock(LOCK_EX);
  return guard;
}

// Who stops the node: the CTest clean-up step ("fixture"), the process that
// started it (its pid), or, once its owner left while others still used it,
// the last user ("orphan").
const std::string kFixtureOwner = "fixture";
const std::string kOrphan = "orphan";

// The marker in the state directory says that a fixture started the node.
struct Marker {
  std::string owner;
  pid_t group = 0;    // the node's process group
  bool epmd = false;  // epmd was started with it
};
const char* const kMarkerFile = "started-by-fixture";
const char* const kPasswordFile = "password";
const char* const kUrlUnsafePasswordFile = "url-unsafe-password";

// No marker means there is no node for the fixture to stop. Unknown keys are skipped, and a
// missing "group" line leaves 0, which groupAlive treats as no group, so that nothing is
// signalled.
std::optional<Marker> readMarker(const fs::path& dir) {
  if (!fs::exists(dir / kMarkerFile)) return std::nullopt;
  Marker marker;
  std::istringstream in(rabbit::readText(dir / kMarkerFile));
  for (std::string line; std::getline(in, line);) {
    auto equals = line.find('=');
    std::string key = line.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
    if (key == "owner") marker.owner = value;
    if (key == "group") marker.group = static_cast<pid_t>(std::atol(value.c_str()));
    if (key == "epmd") marker.epmd = value == "1";
  }
  return marker;
}

// Replaces the whole file, so a change of owner must pass on the group and epmd values it read.
// Callers hold the guard, which keeps such a read and write together.
Status writeMarker(const fs::path& dir, const Marker& marker) {
  return rabbit::writeText(dir / kMarkerFile, fmt::format("owner={}\ngroup={}\nepmd={}\n", marker.owner,
                                                          marker.group, marker.epmd ? 1 : 0));
}

// Only an owner made of digits can be gone; "fixture" and "orphan" yield false. Signal 0 delivers
// nothing and just probes: ESRCH means there is no such process, while EPERM would mean that it
// exists under another user.
bool ownerGone(const std::string& owner) {
  bool isPid = !owner.empty() &&
               std::all_of(owner.begin(), owner.end(), [](unsigned char c) { return std::isdigit(c); });
  return isPid && ::kill(static_cast<pid_t>(std::atol(owner.c_str())), 0) != 0 && errno == ESRCH;
}

// Stops the node when `self` may (its owner, or the node was left to the last
// user) and no other process uses it; otherwise leaves it to the last user.
Status stopIfUnused(const std::string& self) {
  auto guard = lockGuard();
  if (!guard) return fail(guard.error());
  fs::path dir = LocalBroker::stateDir();
  std::optional<Marker> marker = readMarker(dir);
  if (!marker) return {};
  // With owner=4242 in the marker, a process 5151 goes on only if 4242 no longer exists; with
  // owner=orphan any process may.
  if (marker->owner != self && marker->owner != kOrphan && !ownerGone(marker->owner)) return {};
  auto users = LockFile::open(usersPath());
  if (!users) return fail(users.error());
  // The exclusive lock is granted only when no process holds the shared one. shared() joins the
  // users under the guard, which is held here, so no new user can slip in before the node is down.
  if (!users->tryLock(LOCK_EX)) {
    // The owner gives up its claim, so that whichever user leaves last passes the owner check
    // above.
    marker->owner = kOrphan;
    return writeMarker(dir, *marker);
  }
  rabbit::stopNode(dir, marker->group);
  if (marker->epmd) rabbit::stopEpmd();
  std::error_code ec;
  fs::remove(dir / kMarkerFile, ec);
  if (portOpen("127.0.0.1", 5672)) return fail("the broker still listens on 5672 after stopping");
  return {};
}

}  // namespace

// An empty variable counts as unset. The default name holds the effective uid, the same id that
// the ownership checks compare with.
fs::path LocalBroker::stateDir() {
  if (const char* dir = std::getenv("KIV_TEST_BROKER_DIR"); dir != nullptr && *dir != '\0') return dir;
  return fmt::format("/tmp/kiv-test-broker-{}", ::geteuid());
}

// The caller must hold the guard: between the checks and the start, another process could
// otherwise start a node on the same ports. `owner` goes into the marker when a node is started
// here; for a node that already runs, only the fixture replaces the owner.
Result<LocalBroker> LocalBroker::ensureRunning(const std::string& owner, bool& startedNow) {
  startedNow = false;
  fs::path dir = stateDir();
  if (auto made = rabbit::secureDir(dir); !made) return fail(made.error());
  LocalBroker broker;
  if (rabbit::nodeRunning(dir)) {
    // From here on ctl() talks to the node of the state directory instead of the system's broker.
    broker.ownNode_ = true;
    // The clean-up step of a test run outlives any test process: it takes over.
    if (auto marker = readMarker(dir); marker && owner == kFixtureOwner) {
      marker->owner = owner;
      if (auto written = writeMarker(dir, *marker); !written) return fail(written.error());
    }
  } else if (!portOpen("127.0.0.1", 5672)) {
    // Asked before the start, because starting the node may bring up epmd. Only an epmd that was
    // absent now is recorded as ours (epmd=1) and stopped later.
    bool epmdRunning = portOpen("127.0.0.1", 4369);
    std::string password = rabbit::randomText(24);
    std::string urlUnsafePassword = "p/?@:%" + rabbit::randomText(18);
    rabbit::NodeSetup setup{broker.vhost_,
                            broker.exchange_,
                            {{broker.user_, password}, {broker.urlUnsafeUser_, urlUnsafePassword}},
                            broker.user_};
    auto group = rabbit::startNode(dir, setup);
    if (!group) {
      if (!epmdRunning) rabbit::stopEpmd();
      return fail(group.error());
    }
    // Written after startNode, which empties the directory first.
    for (const auto& [file, text] :
         {std::pair{kPasswordFile, password}, std::pair{kUrlUnsafePasswordFile, urlUnsafePassword}}) {
      if (auto written = rabbit::writeText(dir / file, text); !written) return fail(written.error());
    }
    if (auto marked = writeMarker(dir, {owner, *group, !epmdRunning}); !marked) return fail(marked.error());
    broker.ownNode_ = true;
    startedNow = true;
  }
  // Passwords are read back from the files in both cases, so a process that reuses the node gets
  // the same ones as the process that started it.
  if (broker.ownNode_) {
    broker.password_ = rabbit::readText(dir / kPasswordFile);
    broker.urlUnsafePassword_ = rabbit::readText(dir / kUrlUnsafePasswordFile);
    broker.caFile_ = dir / rabbit::kCaFile;
    broker.serverCertFile_ = dir / rabbit::kServerCertFile;
    return broker;
  }

  // A broker that is not ours: set it up through the system's tool. It has no
  // TLS listener we know.
  for (const auto& [file, prefix] :
       {std::pair{kPasswordFile, ""}, std::pair{kUrlUnsafePasswordFile, "p/?@:%"}}) {
    // An existing password is kept: other processes may be logging in to the same broker with it,
    // and ensureUser would change it under them.
    if (fs::exists(dir / file)) continue;
    if (auto written = rabbit::writeText(dir / file, prefix + rabbit::randomText(18)); !written) {
      return fail(written.error());
    }
  }
  broker.password_ = rabbit::readText(dir / kPasswordFile);
  broker.urlUnsafePassword_ = rabbit::readText(dir / kUrlUnsafePasswordFile);
  // The vhost comes first, since permissions are granted on it; the exchange comes last, since
  // declaring it needs a login as the test user.
  if (auto vhost = broker.ctl({"add_vhost", broker.vhost_}); !vhost) return fail(vhost.error());
  for (const auto& [user, password] : {std::pair{broker.user_, broker.password_},
                                       std::pair{broker.urlUnsafeUser_, broker.urlUnsafePassword_}}) {
    if (auto made = broker.ensureUser(user, password, broker.vhost_); !made) return fail(made.error());
  }
  AmqpTestClient client;
  auto declared =
      client.connect("127.0.0.1", broker.plainPort(), broker.vhost_, broker.user_, broker.password_);
  if (declared) declared = client.declareExchange(broker.exchange_);
  if (!declared) return fail("declaring the test exchange: " + declared.error().message());
  return broker;
}

// Takes no users lock; the "fixture" owner in the marker is what keeps the node up until the
// clean-up step.
Result<LocalBroker> LocalBroker::startForFixture(bool& startedNow) {
  auto guard = lockGuard();
  if (!guard) return fail(guard.error());
  return ensureRunning(kFixtureOwner, startedNow);
}

Status LocalBroker::stopForFixture() { return stopIfUnused(kFixtureOwner); }

// The first call does the work and later calls return the stored result, including a stored
// failure of ensureRunning, which is not tried again. The pointer stays valid until static objects
// are destroyed at exit.
Result<LocalBroker*> LocalBroker::shared() {
  struct Holder {
    std::string self = std::to_string(::getpid());
    std::optional<Result<LocalBroker>> broker;
    std::optional<LockFile> using_;
    ~Holder() {
      // Our shared lock has to go first: stopIfUnused opens the file anew, and its exclusive try
      // would conflict with it.
      using_.reset();
      if (broker && *broker) (void)stopIfUnused(self);
    }
  };
  static Holder holder;
  if (!holder.broker) {
    auto guard = lockGuard();
    if (!guard) return fail(guard.error());
    bool startedNow = false;
    holder.broker = ensureRunning(holder.self, startedNow);
    if (*holder.broker) {
      auto users = LockFile::open(usersPath());
      if (!users) return fail(users.error());
      // Taken while the guard is still held, so the node can't be stopped between finding it and
      // being counted as its user.
      users->lock(LOCK_SH);
      holder.using_.emplace(std::move(*users));
    }
  }
  if (!*holder.broker) return fail(holder.broker->error());
  return &**holder.broker;
}

// For a broker without a known certificate, the TLS port and both certificate paths are empty
// strings.
std::map<std::string, std::string> LocalBroker::describe() const {
  return {
      {"KIV_TEST_BROKER_DIR", stateDir().string()},
      {"KIV_TEST_BROKER_HOST", host()},
      {"KIV_TEST_BROKER_PORT", std::to_string(plainPort())},
      {"KIV_TEST_BROKER_TLS_PORT", hasTls() ? std::to_string(tlsPort()) : ""},
      {"KIV_TEST_BROKER_VHOST", vhost_},
      {"KIV_TEST_BROKER_USER", user_},
      {"KIV_TEST_BROKER_PASSWORD", password_},
      {"KIV_TEST_BROKER_EXCHANGE", exchange_},
      {"KIV_TEST_BROKER_URL_UNSAFE_USER", urlUnsafeUser_},
      {"KIV_TEST_BROKER_URL_UNSAFE_PASSWORD", urlUnsafePassword_},
      {"KIV_TEST_BROKER_CA", caFile_.string()},
      {"KIV_TEST_BROKER_CERT", serverCertFile_.string()},
  };
}

Result<std::string> LocalBroker::ctl(const std::vector<std::string>& args) const {
  return rabbit::ctl(ownNode_ ? std::optional<fs::path>(stateDir()) : std::nullopt, args);
}

Status LocalBroker::ensureUser(const std::string& name, const std::string& password,
                               const std::string& vhost) const {
  // add_user fails for a user that exists, so the password is then set instead. Any other cause
  // tends to fail there too, and that second error is the one reported.
  if (!ctl({"add_user", name, password})) {
    if (auto changed = ctl({"change_password", name, password}); !changed) return fail(changed.error());
  }
  // The three patterns are the configure, write and read rights, in this order.
  if (auto granted = ctl({"set_permissions", "-p", vhost, name, ".*", ".*", ".*"}); !granted) {
    return fail(granted.error());
  }
  return {};
}

Status LocalBroker::deleteQueue(const std::string& vhost, const std::string& queue) const {
  if (auto deleted = ctl({"delete_queue", "-p", vhost, queue}); !deleted) return fail(deleted.error());
  return {};
}

namespace {
// `args` is a copy, so the output options can be appended. The last argument of parse turns
// exceptions off: text that isn't JSON gives a discarded value, reported here together with the
// output.
Result<nlohmann::json> listing(const LocalBroker& broker, std::vector<std::string> args) {
  args.insert(args.end(), {"--formatter", "json", "--quiet"});
  auto output = broker.ctl(args);
  if (!output) return fail(output.error());
  auto parsed = nlohmann::json::parse(*output, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return fail("unexpected rabbitmqctl output: " + *output);
  return parsed;
}
}  // namespace

Result<std::vector<LocalBroker::Binding>> LocalBroker::bindings(const std::string& vhost) const {
  auto rows =
      listing(*this, {"list_bindings", "-p", vhost, "source_name", "destination_name", "routing_key"});
  if (!rows) return fail(rows.error());
  std::vector<Binding> out;
  // A column missing from a row takes the given default instead of throwing.
  for (const auto& row : *rows) {
    out.push_back(
        {row.value("source_name", ""), row.value("destination_name", ""), row.value("routing_key", "")});
  }
  return out;
}

Result<std::vector<LocalBroker::Queue>> LocalBroker::queues(const std::string& vhost) const {
  auto rows = listing(*this, {"list_queues", "-p", vhost, "name", "durable"});
  if (!rows) return fail(rows.error());
  std::vector<Queue> out;
  for (const auto& row : *rows) out.push_back({row.value("name", ""), row.value("durable", false)});
  return out;
}

}  // namespace kiv::testing
