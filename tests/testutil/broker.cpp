#include "testutil/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testutil/amqp_test_client.hpp"
#include "testutil/certs.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNode = "kiv-test@localhost";
const std::string kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
// The package's own scripts, not the /usr/sbin wrappers: those switch to the
// rabbitmq account and its cookie, which cannot reach a private node.
const std::string kOwnCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";
const std::string kSystemCtl = "/usr/sbin/rabbitmqctl";
const std::string kEpmd = "/usr/bin/epmd";

// Files in the state directory.
const char* const kMarker =
    "started-by-fixture";  // the fixture started the node; "epmd" when it also started epmd
const char* const kPidFile = "rabbit.pid";
const char* const kPassword = "password";
const char* const kUrlUnsafePassword = "url-unsafe-password";

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Status writeText(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0600)) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fail("can't write " + path.string());
  std::error_code ec;
  fs::permissions(path, mode, ec);
  return {};
}

std::string randomText(size_t length) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text(length, 'x');
  std::vector<unsigned char> bytes(length);
  RAND_bytes(bytes.data(), static_cast<int>(length));
  for (size_t i = 0; i < length; ++i) text[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  return text;
}

// The state directory lives in a shared place: it must be ours and no link.
Status secureDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("can't create " + dir.string());
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(dir.string() + " is not a directory of this user");
  }
  ::chmod(dir.c_str(), 0700);
  return {};
}

bool portOpen(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &target.sin_addr);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd entry{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    open = ::poll(&entry, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
           error == 0;
  }
  ::close(fd);
  return open;
}

std::map<std::string, std::string> nodeEnv(const fs::path& dir) {
  auto in = [&](const char* name) { return (dir / name).string(); };
  return {
      {"HOME", dir.string()},  // the Erlang cookie
      {"RABBITMQ_NODENAME", kNode},
      {"RABBITMQ_CONFIG_FILE", in("rabbitmq.conf")},
      {"RABBITMQ_CONF_ENV_FILE", in("rabbitmq-env.conf")},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", in("advanced.config")},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", in("enabled_plugins")},
      {"RABBITMQ_PLUGINS_EXPAND_DIR", in("plugins-expand")},
      {"RABBITMQ_MNESIA_BASE", in("mnesia")},
      {"RABBITMQ_LOG_BASE", in("log")},
      {"RABBITMQ_PID_FILE", in(kPidFile)},
      {"RABBITMQ_DIST_PORT", "25672"},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
  };
}

// Runs a program with its output in a file rather than a pipe: Erlang tools
// may leave epmd behind, which would hold a pipe open for ever.
struct Outcome {
  int status = -1;
  std::string output;
};

[[noreturn]] void execIn(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, int outFd) {
  int devNull = ::open("/dev/null", O_RDONLY);
  ::dup2(devNull, 0);
  ::dup2(outFd, 1);
  ::dup2(outFd, 2);
  ::close_range(3, ~0U, 0);
  for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
  char name[] = "/tmp/kiv-test-broker-out-XXXXXX";
  int outFd = ::mkstemp(name);
  if (outFd < 0) return {};
  ::unlink(name);
  pid_t pid = ::fork();
  if (pid == 0) execIn(program, args, env, outFd);
  Outcome outcome;
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::lseek(outFd, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(outFd, buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, n);
  ::close(outFd);
  return outcome;
}

std::optional<pid_t> nodePid(const fs::path& dir) {
  std::string text = readText(dir / kPidFile);
  if (text.empty()) return std::nullopt;
  pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  if (pid <= 0 || ::kill(pid, 0) != 0) return std::nullopt;
  return pid;
}

Result<std::string> ownCtl(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", kNode});
  Outcome outcome = run(kOwnCtl, args, nodeEnv(dir));
  if (outcome.status != 0) return fail(fmt::format("rabbitmqctl {}: {}", args[2], outcome.output));
  return outcome.output;
}

// Our node runs when the process of our pid file is an Erlang VM and the
// AMQP port answers. (The CLI would tell as well, at a second or more a call.)
bool ownNodeRunning(const fs::path& dir) {
  std::optional<pid_t> pid = nodePid(dir);
  if (!pid) return false;
  std::string command = readText(fmt::format("/proc/{}/comm", *pid));
  return command.starts_with("beam") && portOpen("127.0.0.1", 5672);
}

// The last lines of a log, for a start-up failure.
std::string tail(const std::string& text, size_t lines) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

std::string brokerConfig(const fs::path& dir) {
  return fmt::format(
      "listeners.tcp.1 = 127.0.0.1:5672\n"
      "listeners.ssl.1 = 127.0.0.1:5671\n"
      // A second address on the same certificate, which does not name it.
      "listeners.ssl.2 = 127.0.0.2:5671\n"
      "ssl_options.certfile = {0}/server.pem\n"
      "ssl_options.keyfile = {0}/server-key.pem\n"
      "ssl_options.verify = verify_none\n"
      "ssl_options.fail_if_no_peer_cert = false\n"
      "load_definitions = {0}/definitions.json\n"
      "log.file.level = info\n"
      "log.console = false\n",
      dir.string());
}

// The broker's own password hash: base64(salt + SHA-256(salt + password)).
std::string passwordHash(const std::string& password) {
  unsigned char salted[4 + SHA256_DIGEST_LENGTH];
  RAND_bytes(salted, 4);
  std::string input(reinterpret_cast<char*>(salted), 4);
  input += password;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), salted + 4);
  unsigned char encoded[2 * sizeof salted];
  int length = EVP_EncodeBlock(encoded, salted, sizeof salted);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
}

// The vhost, users and exchange of the tests, loaded when the node boots, so
// that no slow CLI call is needed to set them up.
std::string definitions(const LocalBroker& broker, const std::map<std::string, std::string>& passwords) {
  nlohmann::json users = nlohmann::json::array();
  nlohmann::json permissions = nlohmann::json::array();
  for (const auto& [user, password] : passwords) {
    users.push_back({{"name", user},
                     {"password_hash", passwordHash(password)},
                     {"hashing_algorithm", "rabbit_password_hashing_sha256"},
                     {"tags", nlohmann::json::array()}});
    permissions.push_back(
        {{"user", user}, {"vhost", broker.vhost()}, {"configure", ".*"}, {"write", ".*"}, {"read", ".*"}});
  }
  nlohmann::json defs = {
      {"vhosts", {{{"name", broker.vhost()}}}},
      {"users", users},
      {"permissions", permissions},
      {"exchanges",
       {{{"name", broker.exchange()},
         {"vhost", broker.vhost()},
         {"type", "direct"},
         {"durable", true},
         {"auto_delete", false},
         {"internal", false},
         {"arguments", nlohmann::json::object()}}}},
  };
  return defs.dump(2);
}

// A fresh state directory: certificates, configuration, cookie and password.
Status prepareNodeFiles(const fs::path& dir, const LocalBroker& broker) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (auto made = secureDir(dir); !made) return made;
  TestCert ca = makeCa("kiv test broker CA");
  CertOptions options;
  options.commonName = "localhost";
  options.dnsNames = {"localhost"};
  options.ipAddresses = {"127.0.0.1"};
  TestCert server = makeLeaf(ca, options);
  std::string password = randomText(24);
  std::string urlUnsafePassword = "p/?@:%" + randomText(18);
  std::map<std::string, std::string> passwords = {{broker.user(), password},
                                                  {broker.urlUnsafeUser(), urlUnsafePassword}};
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"ca.pem", ca.certPem},
           {"server.pem", server.certPem},
           {"server-key.pem", server.keyPem},
           {"rabbitmq.conf", brokerConfig(dir)},
           {"rabbitmq-env.conf", ""},
           {"advanced.config", "[]."},
           {"enabled_plugins", "[]."},
           {kPassword, password},
           {kUrlUnsafePassword, urlUnsafePassword},
           {"definitions.json", definitions(broker, passwords)},
       }) {
    if (auto written = writeText(dir / name, text); !written) return written;
  }
  return writeText(dir / ".erlang.cookie", randomText(32), fs::perms(0400));
}

Status startNode(const fs::path& dir, const LocalBroker& broker) {
  if (!fs::exists(kServer)) return fail("rabbitmq-server is not installed (scripts/setup installs it)");
  if (auto prepared = prepareNodeFiles(dir, broker); !prepared) return prepared;
  bool epmdRunning = portOpen("127.0.0.1", 4369);
  int logFd = ::open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) return fail("can't create the server log");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // outlives the process that started it (the set-up step of a test run)
    execIn(kServer, {}, nodeEnv(dir), logFd);
  }
  ::close(logFd);
  if (pid < 0) return fail("fork failed");
  if (auto marked = writeText(dir / kMarker, epmdRunning ? "" : "epmd\n"); !marked) return marked;

  // Ready once the test user can log in: the definitions are applied before
  // the listeners open.
  auto deadline = std::chrono::steady_clock::now() + 180s;
  std::string password = readText(dir / kPassword);
  for (;;) {
    if (portOpen("127.0.0.1", 5672) && portOpen("127.0.0.1", 5671)) {
      AmqpTestClient client;
      if (client.connect("127.0.0.1", 5672, broker.vhost(), broker.user(), password)) return {};
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return fail("rabbitmq-server stopped while starting:\n" + tail(readText(dir / "server.log"), 20));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return fail("rabbitmq-server was not ready in time:\n" + tail(readText(dir / "server.log"), 20));
    }
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace

fs::path LocalBroker::stateDir() {
  if (const char* dir = std::getenv("KIV_TEST_BROKER_DIR"); dir != nullptr && *dir != '\0') return dir;
  return fmt::format("/tmp/kiv-test-broker-{}", ::geteuid());
}

Result<LocalBroker> LocalBroker::ensureRunning(bool& startedNow) {
  startedNow = false;
  fs::path dir = stateDir();
  if (auto made = secureDir(dir); !made) return fail(made.error());
  LocalBroker broker;
  if (ownNodeRunning(dir)) {
    broker.ownNode_ = true;
  } else if (!portOpen("127.0.0.1", 5672)) {
    if (auto started = startNode(dir, broker); !started) return fail(started.error());
    broker.ownNode_ = true;
    startedNow = true;
  }
  if (broker.ownNode_) {
    broker.password_ = readText(dir / kPassword);
    broker.urlUnsafePassword_ = readText(dir / kUrlUnsafePassword);
    broker.caFile_ = dir / "ca.pem";
    broker.serverCertFile_ = dir / "server.pem";
    return broker;
  }

  // A broker that is not ours: set it up through the system's tool. It has no
  // TLS listener we know.
  for (const auto& [file, prefix] : {std::pair{kPassword, ""}, std::pair{kUrlUnsafePassword, "p/?@:%"}}) {
    if (fs::exists(dir / file)) continue;
    if (auto written = writeText(dir / file, prefix + randomText(18)); !written) return fail(written.error());
  }
  broker.password_ = readText(dir / kPassword);
  broker.urlUnsafePassword_ = readText(dir / kUrlUnsafePassword);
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

Status LocalBroker::stopIfStartedByFixture() {
  fs::path dir = stateDir();
  if (!fs::exists(dir / kMarker)) return {};
  bool ownsEpmd = readText(dir / kMarker).find("epmd") != std::string::npos;
  std::optional<pid_t> pid = nodePid(dir);
  if (pid && !ownCtl(dir, {"shutdown", "--timeout", "60"})) {
    ::kill(*pid, SIGTERM);
    for (int i = 0; i < 300 && ::kill(*pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (::kill(*pid, 0) == 0) ::kill(*pid, SIGKILL);
  }
  // epmd refuses to stop while another node is registered with it.
  if (ownsEpmd) run(kEpmd, {"-kill"}, {{"ERL_EPMD_ADDRESS", "127.0.0.1"}});
  std::error_code ec;
  fs::remove(dir / kMarker, ec);
  if (portOpen("127.0.0.1", 5672)) return fail("the broker still listens on 5672 after stopping");
  return {};
}

Result<LocalBroker*> LocalBroker::shared() {
  struct Holder {
    std::optional<Result<LocalBroker>> broker;
    bool startedNow = false;
    ~Holder() {
      if (startedNow) (void)stopIfStartedByFixture();
    }
  };
  static Holder holder;
  if (!holder.broker) holder.broker = ensureRunning(holder.startedNow);
  if (!*holder.broker) return fail(holder.broker->error());
  return &**holder.broker;
}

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
  if (ownNode_) return ownCtl(stateDir(), args);
  Outcome outcome = run(kSystemCtl, args, {});
  if (outcome.status != 0) return fail(fmt::format("rabbitmqctl {}: {}", args.front(), outcome.output));
  return outcome.output;
}

Status LocalBroker::ensureUser(const std::string& name, const std::string& password,
                               const std::string& vhost) const {
  if (!ctl({"add_user", name, password})) {
    if (auto changed = ctl({"change_password", name, password}); !changed) return fail(changed.error());
  }
  if (auto granted = ctl({"set_permissions", "-p", vhost, name, ".*", ".*", ".*"}); !granted) {
    return fail(granted.error());
  }
  return {};
}

Status LocalBroker::deleteUser(const std::string& name) const {
  if (auto deleted = ctl({"delete_user", name}); !deleted) return fail(deleted.error());
  return {};
}

Status LocalBroker::deleteQueue(const std::string& vhost, const std::string& queue) const {
  if (auto deleted = ctl({"delete_queue", "-p", vhost, queue}); !deleted) return fail(deleted.error());
  return {};
}

namespace {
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

Result<std::vector<std::string>> LocalBroker::connectionUsers() const {
  auto rows = listing(*this, {"list_connections", "user"});
  if (!rows) return fail(rows.error());
  std::vector<std::string> out;
  for (const auto& row : *rows) out.push_back(row.value("user", ""));
  return out;
}

}  // namespace kiv::testing
