#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "net/certificate.hpp"
#include "testutil/connect_fixture.hpp"
#include "util/base64.hpp"

// One appliance's life end to end (init, args, a failed and good connects
// over MQTT, one answered with lower-case header names, show, export, a
// refused and a good import), then a scan of every
// output and of the whole log for every password, token and key in play,
// in the forms they travel in.
namespace kiv::testing {
namespace {

constexpr const char* kExportKey = "Exp0rt!Key#2024";
constexpr const char* kWrongImportKey = "Wr0ng!Imp0rtKey";
constexpr const char* kWrongAdminPass = "Wr0ng!Adm1nPass";
constexpr const char* kWeakExportKey = "weakkey123zz";

std::string percentEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The forms in which a secret could leak: as it is, Base64-encoded, in an
// HTTP Basic credential, percent-encoded.
std::vector<std::string> formsOf(const std::string& secret) {
  std::vector<std::string> forms = {
      secret, base64Encode(secret), percentEncoded(secret),
      base64Encode(std::string(sim::DrovikSim::kAdminUser) + "@" + sim::DrovikSim::kAdminOrg + ":" + secret)};
  return forms;
}

std::string systemValue(const std::string& systemText, const std::string& key) {
  std::smatch match;
  std::regex line("kiv\\.system\\." + key + "=(?:B64:|ENC:)?([^\\n]+)");
  return std::regex_search(systemText, match, line) ? match[1].str() : "";
}

struct Named {
  std::string name;
  std::string text;
};

class SecretScan : public ConnectTest {
 protected:
  RunResult keep(const std::string& name, RunResult result) {
    outputs_.push_back({name + " stdout", result.out});
    outputs_.push_back({name + " stderr", result.err});
    return result;
  }
  // Keys of the system file as they are now: they change with init and import.
  void collectSystemSecrets() {
    std::string system = readFile(sandbox_.systemFile());
    for (auto key : {"masterkey", "authtoken"}) {
      std::string value = systemValue(system, key);
      if (!value.empty()) secrets_.push_back({std::string("system ") + key, value});
    }
  }
  void expectAbsent(const std::vector<Named>& secrets, const std::vector<Named>& places) {
    for (const auto& secret : secrets) {
      for (const auto& form : formsOf(secret.text)) {
        for (const auto& place : places) {
          EXPECT_EQ(place.text.find(form), std::string::npos) << secret.name << " in " << place.name;
        }
      }
    }
  }

  std::vector<Named> outputs_;
  std::vector<Named> secrets_;
};

TEST_F(SecretScan, NoSecretReachesOutputOrLogUnlessShowPasswordAsksForIt) {
  collectSystemSecrets();
  keep("init", sandbox_.run({"init", "--block-size", "256"}, "yes\n"));
  collectSystemSecrets();
  keep("args set", sandbox_.run({"args", "set", "--k", "jvm.options", "--v", "-Xmx1g"}));
  keep("failed login", connect({"--mqtt", std::string("--admin-pass=") + kWrongAdminPass}, "yes\n"));
  auto connected = keep("connect", connect({"--mqtt"}, "yes\n"));
  ASSERT_NE(connected.out.find("Successfully connected"), std::string::npos) << connected.out;
  keep("connect again", connect({"--mqtt"}, ""));
  // As an HTTP/2 server would answer: header names in lower case.
  sim_.lowerCaseHeaders(true);
  auto lowerCase = keep("connect with lower-case replies", connect({"--mqtt"}, ""));
  ASSERT_NE(lowerCase.out.find("Successfully connected"), std::string::npos) << lowerCase.out;
  sim_.lowerCaseHeaders(false);
  keep("show", sandbox_.run({"show"}));
  keep("args list", sandbox_.run({"args", "list"}));
  keep("export", sandbox_.run({"export", "--key", kExportKey}));
  keep("refused import", sandbox_.run({"import", "--key", kWrongImportKey}));
  keep("import", sandbox_.run({"import", "--key", kExportKey}));
  collectSystemSecrets();
  keep("weak export key", sandbox_.run({"export", "--key", kWeakExportKey}));

  // Secrets that show --show-password may print.
  std::vector<Named> stored = {{"service account password", kServicePass}};
  sim_.withRegistration([&](sim::RegistrationState& state) {
    for (const auto& [token, extension] : state.extensionTokens) stored.push_back({"extension token", token});
  });
  ASSERT_GE(stored.size(), 2u) << "the connect made an extension token";
  // Secrets nothing may print.
  secrets_.push_back({"administrator password", sim::DrovikSim::kAdminPassword});
  secrets_.push_back({"wrong administrator password", kWrongAdminPass});
  secrets_.push_back({"export key", kExportKey});
  secrets_.push_back({"wrong import key", kWrongImportKey});
  secrets_.push_back({"weak export key", kWeakExportKey});
  sim_.withState([this](sim::DrovikState& state) {
    for (const auto& [token, login] : state.tokens) secrets_.push_back({"access token", token});
  });
  ASSERT_GE(secrets_.size(), 8u) << "master keys, auth tokens and a session token were collected";

  std::vector<Named> places = outputs_;
  places.push_back({"log", readFile(sandbox_.logFile())});
  expectAbsent(secrets_, places);
  expectAbsent(stored, places);

  auto shown = sandbox_.run({"show", "--show-password"});
  EXPECT_NE(shown.out.find(kServicePass), std::string::npos) << "asked for, the password is shown";
  // Only the last connect's token is stored; the earlier one was replaced.
  EXPECT_TRUE(std::any_of(stored.begin() + 1, stored.end(), [&](const Named& token) {
    return shown.out.find(token.text) != std::string::npos;
  })) << shown.out;
  expectAbsent(secrets_, {{"show --show-password stdout", shown.out}, {"its stderr", shown.err}});
}

class ArgumentMemory : public ConnectTest {};

// While connect waits for Drovik's login reply, its command line (what any
// account reads in /proc/PID/cmdline, and ps shows) holds no password given
// as a flag: the values were overwritten as soon as they were copied.
TEST_F(ArgumentMemory, SecretFlagsAreGoneFromTheCommandLineWhileConnectRuns) {
  sim_.addFault({.method = "POST",
                 .pathPattern = "/cloudapi/1.0.0/sessions/provider",
                 .delay = std::chrono::seconds(2)});
  const std::string amqpPass = "Amqp!Flag9";
  std::map<std::string, std::string> env = sandbox_.env();
  env["KIV_DROVIK_FINGERPRINT"] = net::certificateFingerprint(sim_.certificate().get());
  ChildExec child(KIV_SANDBOX_BIN, connectArgs({"--mqtt", "--amqp-pass", amqpPass}), env);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    child.run();
  }
  // The certificate fetch comes after the arguments were taken; the login waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sim_.handshakes() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_GT(sim_.handshakes(), 0);
  EXPECT_NE(cmdline.find("--admin-pass=xxx"), std::string::npos) << cmdline;
  for (const std::string secret :
       {std::string(sim::DrovikSim::kAdminPassword), std::string(kServicePass), amqpPass}) {
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kiv::testing
