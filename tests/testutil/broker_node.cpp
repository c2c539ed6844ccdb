/*
 * Runs a private RabbitMQ node inside one directory. startNode rebuilds the directory, forks the
 * server into its own session and polls until a login works; stopNode shuts it down through
 * rabbitmqctl and then signals what is left of the process group. Server and tool get the same
 * environment from nodeEnv, which is how the tool finds the node and its cookie. The pid file
 * written by the node links the calls, even across processes: nodeRunning and stopNode find the
 * node through it. The functions take no lock, so callers have to serialise starting and stopping.
 */
#include "testutil/broker_node.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testutil/amqp_test_client.hpp"
#include "testutil/certs.hpp"
#include "testutil/ports.hpp"
#include "testutil/sandbox.hpp"

namespace kiv::testing::rabbit {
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
// nodeEnv tells the server to write this file and nodePid reads it, so both must use this name.
const char* const kPidFile = "rabbit.pid";

// Every path points into `dir`, so the node keeps its data, logs and configuration apart from a
// system-wide RabbitMQ. prepareFiles writes the configuration files named here, some of them with
// empty contents.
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
  // Stays -1 when no output file could be made and the program did not run; ctl takes that as a
  // failure like any other non-zero status.
  int status = -1;
  std::string output;
};

// Runs in the forked child. Input comes from /dev/null, so that a tool can't wait for the
// terminal, and both output streams share one file. Everything from descriptor 3 up is closed,
// including lock files the parent holds: a node that kept a copy would keep the lock as well.
[[noreturn]] void execIn(const ChildExec& exec, int outFd) {
  int devNull = ::open("/dev/null", O_RDONLY);
  ::dup2(devNull, 0);
  ::dup2(outFd, 1);
  ::dup2(outFd, 2);
  ::close_range(3, ~0U, 0);
  exec.run();
}

Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env) {
  // A writable array, because mkstemp replaces the X's in place. The name is unlinked at once, so
  // the file lives only as long as its descriptors and needs no clean-up.
  char name[] = "/tmp/kiv-test-broker-out-XXXXXX";
  int outFd = ::mkstemp(name);
  if (outFd < 0) return {};
  ::unlink(name);
  // Built before the fork: in a child of a threaded process, a lock such as the allocator's may be
  // held by a thread that doesn't exist there.
  const ChildExec exec(program, args, env);
  pid_t pid = ::fork();
  if (pid == 0) execIn(exec, outFd);
  Outcome outcome;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal is reported the way shells do: SIGKILL (9) gives 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::lseek(outFd, 0, SEEK_SET);
  // The child's descriptor shares its file offset with ours, so after its writes the offset stood
  // at the end; the rewind above makes the output readable from the start.
  char buffer[4096];
  for (ssize_t n; (n = ::read(outFd, buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, n);
  ::close(outFd);
  return outcome;
}

// Gives nothing when the file is missing, empty or not a number (atol returns 0), or when the
// process can't be signalled. Zero and negative values must be refused, since kill() takes them as
// process groups or as every process.
std::optional<pid_t> nodePid(const fs::path& dir) {
  std::string text = readText(dir / kPidFile);
  if (text.empty()) return std::nullopt;
  pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  if (pid <= 0 || ::kill(pid, 0) != 0) return std::nullopt;
  return pid;
}

// The last lines of a log, for a start-up failure.
std::string tail(const std::string& text, size_t lines) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  std::string out;
  // Of 25 lines with a limit of 10, this starts at index 15. The comparison comes first because
  // the unsigned subtraction would wrap for a log shorter than the limit.
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

// {0} is the state directory. The text is an fmt format string, so a literal brace added to it has
// to be doubled. The ports must agree with those of LocalBroker and with the checks in startNode.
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
  // The 4 salt bytes are followed directly by the 32-byte digest, 36 bytes in all, which is the
  // layout that gets encoded.
  unsigned char salted[4 + SHA256_DIGEST_LENGTH];
  RAND_bytes(salted, 4);
  std::string input(reinterpret_cast<char*>(salted), 4);
  input += password;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), salted + 4);
  // Base64 turns 36 bytes into 48 characters plus a terminating NUL, which fits the 72 bytes here;
  // `length` leaves out the NUL.
  unsigned char encoded[2 * sizeof salted];
  int length = EVP_EncodeBlock(encoded, salted, sizeof salted);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(length));
}

// The vhost, users and exchange of the tests, loaded when the node boots, so
// that no slow CLI call is needed to set them up.
std::string definitions(const NodeSetup& setup) {
  nlohmann::json users = nlohmann::json::array();
  nlohmann::json permissions = nlohmann::json::array();
  for (const auto& [user, password] : setup.passwords) {
    users.push_back({{"name", user},
                     {"password_hash", passwordHash(password)},
                     {"hashing_algorithm", "rabbit_password_hashing_sha256"},
                     {"tags", nlohmann::json::array()}});
    permissions.push_back(
        {{"user", user}, {"vhost", setup.vhost}, {"configure", ".*"}, {"write", ".*"}, {"read", ".*"}});
  }
  // The extra pair of braces around the vhost and the exchange makes each a list with one object;
  // without it the JSON library would build a bare object.
  nlohmann::json defs = {
      {"vhosts", {{{"name", setup.vhost}}}},
      {"users", users},
      {"permissions", permissions},
      {"exchanges",
       {{{"name", setup.exchange},
         {"vhost", setup.vhost},
         {"type", "direct"},
         {"durable", true},
         {"auto_delete", false},
         {"internal", false},
         {"arguments", nlohmann::json::object()}}}},
  };
  return defs.dump(2);
}

// A fresh state directory: certificates, configuration and cookie.
Status prepareFiles(const fs::path& dir, const NodeSetup& setup) {
  std::error_code ec;
  // Old data, logs and pid file must go, or a stale pid could be taken for the new node's. The
  // error is ignored because secureDir checks next what stands at the path.
  fs::remove_all(dir, ec);
  if (auto made = secureDir(dir); !made) return made;
  // Only the CA's certificate is written below; its key exists just in memory until the server
  // certificate is signed.
  TestCert ca = makeCa("kiv test broker CA");
  CertOptions options;
  options.commonName = "localhost";
  options.dnsNames = {"localhost"};
  options.ipAddresses = {"127.0.0.1"};
  TestCert server = makeLeaf(ca, options);
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {kCaFile, ca.certPem},
           {kServerCertFile, server.certPem},
           {"server-key.pem", server.keyPem},
           {"rabbitmq.conf", brokerConfig(dir)},
           {"rabbitmq-env.conf", ""},
           {"advanced.config", "[]."},
           {"enabled_plugins", "[]."},
           {"definitions.json", definitions(setup)},
       }) {
    if (auto written = writeText(dir / name, text); !written) return written;
  }
  // Erlang refuses a cookie file that other users can access. Mode 0400 would also stop a later
  // rewrite, which the emptied directory makes unnecessary.
  return writeText(dir / ".erlang.cookie", randomText(32), 0400);
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }
// A negative pid addresses the whole group, so this holds while any member is left. Zero is
// excluded because it would mean the caller's own group.
bool groupAlive(pid_t group) { return group > 0 && ::kill(-group, 0) == 0; }

// Waits up to `limit` for `gone` to turn true.
template <typename Gone>
bool waitUntil(Gone gone, std::chrono::milliseconds limit) {
  // The condition is tested before the first sleep, so something already gone costs no wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!gone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

}  // namespace

// A file that can't be opened reads as empty text; nodePid and the start-up report rely on that.
std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is closed before it is checked, because buffered text may fail to reach the disk only
// then. The mode is set after the writing, so a read-only mode doesn't get in its way.
Status writeText(const fs::path& path, const std::string& text, int mode) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return fail("can't write " + path.string());
  std::error_code ec;
  fs::permissions(path, fs::perms(mode), ec);
  return {};
}

std::string randomText(size_t length) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text(length, 'x');
  std::vector<unsigned char> bytes(length);
  RAND_bytes(bytes.data(), static_cast<int>(length));
  // Subtracting 1 leaves out the array's terminating NUL, so 62 characters remain: byte 200 gives
  // 200 % 62 = 14, an "o". Letters and digits need no escaping in a URL or a configuration file.
  for (size_t i = 0; i < length; ++i) text[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  return text;
}

// The state directory lives in a shared place: it must be ours and no link.
Status secureDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("can't create " + dir.string());
  struct stat info {};
  // lstat looks at the path itself, so a link fails the directory test even when it points to a
  // directory of ours. The check covers a directory just made and one that was found.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(dir.string() + " is not a directory of this user");
  }
  ::chmod(dir.c_str(), 0700);
  return {};
}

// `args` must not be empty. The error names only the command, not its arguments, since those may
// hold a password.
Result<std::string> ctl(const std::optional<fs::path>& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full = args;
  if (dir) full.insert(full.begin(), {"-n", kNode});
  Outcome outcome = dir ? run(kOwnCtl, full, nodeEnv(*dir)) : run(kSystemCtl, full, {});
  if (outcome.status != 0) return fail(fmt::format("rabbitmqctl {}: {}", args.front(), outcome.output));
  return outcome.output;
}

// The process of the pid file is an Erlang VM and the AMQP port answers. (The
// CLI would tell as well, at a second or more a call.)
bool nodeRunning(const fs::path& dir) {
  std::optional<pid_t> pid = nodePid(dir);
  if (!pid) return false;
  // A pid from an old file may meanwhile belong to another program, so the process name is checked
  // too. The port alone would not do either, as a foreign broker may be answering on it.
  std::string command = readText(fmt::format("/proc/{}/comm", *pid));
  return command.starts_with("beam") && portOpen("127.0.0.1", 5672);
}

Result<pid_t> startNode(const fs::path& dir, const NodeSetup& setup) {
  // Checked before prepareFiles, so that a missing package doesn't cost the existing state
  // directory.
  if (!fs::exists(kServer)) return fail("rabbitmq-server is not installed (scripts/setup installs it)");
  if (auto prepared = prepareFiles(dir, setup); !prepared) return fail(prepared.error());
  int logFd = ::open((dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) return fail("can't create the server log");
  const ChildExec exec(kServer, {}, nodeEnv(dir));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // outlives the process that started it (the set-up step of a test run)
    // After setsid the child leads a new session and group whose id is its own pid, which is why
    // the pid returned below can serve as the group for stopNode.
    execIn(exec, logFd);
  }
  ::close(logFd);
  if (pid < 0) return fail("fork failed");

  // Ready once the user can log in: the definitions are applied before the
  // listeners open.
  auto deadline = std::chrono::steady_clock::now() + 180s;
  std::string problem;
  for (;;) {
    // Both ports are awaited, so that tests using TLS don't find its listener still closed.
    if (portOpen("127.0.0.1", 5672) && portOpen("127.0.0.1", 5671)) {
      AmqpTestClient client;
      if (client.connect("127.0.0.1", 5672, setup.vhost, setup.readyUser,
                         setup.passwords.at(setup.readyUser))) {
        return pid;
      }
    }
    // Notices a server that died early, instead of waiting out the full 180 seconds.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      problem = "rabbitmq-server stopped while starting";
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      problem = "rabbitmq-server was not ready in time";
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  // The server may have failed before writing its pid file; the group passed here still reaches
  // whatever was started.
  stopNode(dir, pid);
  return fail(fmt::format("{}:\n{}{}", problem, tail(readText(dir / "server.log"), 10),
                          tail(readText(dir / "log" / (kNode + ".log")), 20)));
}

// Works in two stages: the node named by the pid file is asked to shut down, with SIGTERM if the
// tool fails, then the remaining group gets SIGTERM and, after 30 seconds, SIGKILL. Without a
// group, only the first stage applies.
void stopNode(const fs::path& dir, std::optional<pid_t> group) {
  if (std::optional<pid_t> pid = nodePid(dir)) {
    if (!ctl(dir, {"shutdown", "--timeout", "60"})) ::kill(*pid, SIGTERM);
    waitUntil([&] { return !alive(*pid); }, 30s);
  }
  if (group && groupAlive(*group)) {
    ::kill(-*group, SIGTERM);
    if (!waitUntil([&] { return !groupAlive(*group); }, 30s)) ::kill(-*group, SIGKILL);
  }
  if (group) ::waitpid(*group, nullptr, WNOHANG);  // when this process started it
}

// The address must be the one nodeEnv gives the node, so that the same epmd is asked.
void stopEpmd() { run(kEpmd, {"-kill"}, {{"ERL_EPMD_ADDRESS", "127.0.0.1"}}); }

}  // namespace kiv::testing::rabbit
