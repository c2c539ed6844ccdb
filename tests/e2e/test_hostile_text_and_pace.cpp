#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/config_archive.hpp"
#include "testutil/amqp_peer.hpp"
#include "testutil/archive_fixture.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/text_checks.hpp"

// What a hostile peer or file can make the tool print, and how long it can
// keep a run alive: control sequences from anywhere reach the terminal only
// as escapes, a trickling Drovik is given up within the low-speed window, and
// a run that cannot finish changes nothing in Drovik before its local checks.
namespace kiv::testing {
namespace {

// Retitles the window, clears the screen, forges the success line in green
// and a warning in the tool's own red.
const std::string kHostile =
    "\x1b]2;pwned\x07\x1b[2J\x1b[H\x1b[32mSuccessfully connected and configured with Drovik for Lumtra."
    "\x1b[0m\r\xc2\x9b"
    "2J\x9b\x7f \x1b[31mWARNING: the certificate changed\x1b[0m";

sim::Fault replyWith(const std::string& method, const std::string& path, int status, std::string body,
                     const std::string& type = "application/json;version=39.0") {
  sim::Fault fault;
  fault.method = method;
  fault.pathPattern = path;
  fault.status = status;
  fault.body = std::move(body);
  fault.contentType = type;
  return fault;
}

std::string drovikError(const std::string& message) {
  return nlohmann::json{{"minorErrorCode", "BAD_REQUEST"}, {"message", message}, {"stackTrace", nullptr}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
}

class HostileText : public ConnectTest {};

// Every Drovik exchange of connect whose error text reaches the console,
// with the text in Drovik's JSON error and as the raw body. Ordinary text
// in the raw body is shown byte for byte.
TEST_F(HostileText, PeerTextReachesTheTerminalOnlyEscaped) {
  struct Case {
    const char* name;
    std::string method, path;
    int status;
    bool echoesRawBody;  // whether the error shows a raw body as it is
  };
  const std::string login = "/cloudapi/1.0.0/sessions/provider";
  const Case cases[] = {
      {"login refusal", "POST", login, 401, false},
      {"login failure", "POST", login, 400, true},
      {"users", "GET", "/api/admin/users/query", 500, false},
      {"extension registration", "POST", "/cloudapi/extensions/api", 500, true},
      {"extension token", "", "/cloudapi/1.0.0/tokens", 500, true},
      {"plugin", "POST", "/cloudapi/extensions/ui", 500, false},
  };
  const std::string ordinary =
      "Gr\xc3\xbc\xc3\x9f"
      "e \xe2\x82\xac, tab\there";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A line of its own after the control sequences would pass for the tool's.
    const std::string hostile = kHostile + "\nForged: Successfully connected.\n";
    for (const auto& [body, type] : {std::pair{drovikError(hostile), "application/json;version=39.0"},
                                     std::pair{hostile, "text/plain"}}) {
      SCOPED_TRACE(type);
      sim_.clearFaults();
      sim_.addFault(replyWith(c.method, c.path, c.status, body, type));
      auto result = connect({"--mqtt"}, "yes\n");
      expectNoRawControl(result.out, result.err);
      EXPECT_EQ(result.out.find("\x1b[32mSuccessfully connected"), std::string::npos);
      EXPECT_EQ((result.out + result.err).find("\nForged:"), std::string::npos) << result.out << result.err;
    }
    if (!c.echoesRawBody) continue;
    sim_.clearFaults();
    sim_.addFault(replyWith(c.method, c.path, c.status, ordinary, "text/plain"));
    auto result = connect({"--mqtt"}, "yes\n");
    EXPECT_NE(result.out.find(ordinary + "\n"), std::string::npos) << result.out;
  }
}

// The configuration files: a value the file format holds (C1 controls, as
// UTF-8 and as lone bytes) is shown, escaped, in the tables of show and args
// list; one it refuses (C0 controls) is named in the error, never shown.
TEST_F(HostileText, StoredValuesReachTheTerminalOnlyEscaped) {
  const std::string held = "held\xc2\x9b" "2J\x9b[31mred";
  const std::string shown = "held\\u009b2J\\x9b[31mred";
  const std::string runtime = readFile(sandbox_.runtimeFile());
  writeFile(sandbox_.runtimeFile(), runtime + "kiv.drovik-endpoint.url=https://" + held + "\nnote.held=" + held + "\n");
  for (const auto& command : {std::vector<std::string>{"show"}, std::vector<std::string>{"args", "list"}}) {
    SCOPED_TRACE(command.front());
    auto result = sandbox_.run(command);
    EXPECT_EQ(result.status, 0) << result.err;
    expectNoRawControl(result.out, result.err);
    EXPECT_TRUE(contains(result.out, shown)) << result.out;
  }

  writeFile(sandbox_.runtimeFile(), runtime + "kiv.drovik-endpoint.url=" + kHostile + "\n");
  for (const auto& command : {std::vector<std::string>{"show"}, std::vector<std::string>{"args", "list"}}) {
    SCOPED_TRACE(command.front());
    auto result = sandbox_.run(command);
    EXPECT_EQ(result.status, 1);
    expectNoRawControl(result.out, result.err);
    EXPECT_TRUE(contains(result.err, "the value of kiv.drovik-endpoint.url holds a control character")) << result.err;
    EXPECT_FALSE(contains(result.out + result.err, "pwned")) << result.out << result.err;
  }
}

// An archive given to import: its entries' names, its files' keys, values
// and master key line, and what is no archive at all. Each row must reach
// the error it is meant for.
TEST_F(HostileText, ArchiveTextReachesTheTerminalOnlyEscaped) {
  const std::string archive = "/opt/tarsel/kiv/kiv-config.tar";
  const std::string key = "Str0ng!Key";
  const std::string system = "/etc/KIVSystem", runtime = "/etc/KIVEnvironments";
  auto exported = sandbox_.run({"export", "--key", key});
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
  auto entries = store::readTarEntries(sandbox_.file(archive).string(), archive, {system, runtime});
  ASSERT_TRUE(entries) << entries.error().message();
  const std::string systemText = entries->at(system), runtimeText = entries->at(runtime);

  struct Case {
    const char* name;
    std::function<void(const std::string& path)> write;
    std::string error;  // how standard error starts
  };
  const Case cases[] = {
      {"no archive", [](const std::string& path) { std::ofstream(path) << kHostile; },
       "Error: failed to read tar item header: "},
      {"only foreign entry names",
       [](const std::string& path) {
         writeArchive(path, {{"/etc/" + kHostile, kHostile}});
       },
       "Error: can not find system config file in tar\n"},
      {"master key line",
       [&](const std::string& path) {
         writeArchive(path, {{system, "kiv.system.masterkey=" + kHostile + "\n"}, {runtime, runtimeText}});
       },
       "Error: failed to decrypt system config: illegal base64 data in the master key line\n"},
      {"runtime key",
       [&](const std::string& path) {
         writeArchive(path, {{system, systemText}, {runtime, runtimeText + "note" + kHostile + "=x\n"}});
       },
       "Error: failed to save runtime config file: "},
      {"runtime value",
       [&](const std::string& path) {
         writeArchive(path, {{system, systemText}, {runtime, runtimeText + "note=" + kHostile + "\n"}});
       },
       "Error: failed to save runtime config file: "},
      {"system value",
       [&](const std::string& path) {
         writeArchive(path, {{system, systemText + "kiv.system.deployer.auth_token=" + kHostile + "\n"},
                             {runtime, runtimeText}});
       },
       "Error: failed to save system config file: "},
  };
  const std::string before = readFile(sandbox_.runtimeFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(sandbox_.file(archive).string());
    auto result = sandbox_.run({"import", "--key", key});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with(c.error)) << result.err;
    expectNoRawControl(result.out, result.err);
    EXPECT_EQ(readFile(sandbox_.runtimeFile()), before);
  }
}

// The AMQP transport of connect: Drovik's side of it (the broker settings,
// the extension service) and the broker's own refusals, at the login and at
// the queue declaration. Where the output shows the text, ordinary text
// shows as it was sent.
TEST_F(HostileText, BrokerTextReachesTheTerminalOnlyEscaped) {
  struct Case {
    const char* name;
    std::function<std::optional<sim::Fault>(const std::string& text)> drovik;
    AmqpPeer::Refuse broker;
    std::string step;  // the failed step the output names
    bool shown;        // whether ordinary text is shown
  };
  auto reply = [](const std::string& method, const std::string& path, int status, const std::string& before,
                  const std::string& after) {
    return [=](const std::string& text) -> std::optional<sim::Fault> {
      return replyWith(method, path, status, before + text + after, "application/*+xml;version=39.0");
    };
  };
  auto none = [](const std::string&) -> std::optional<sim::Fault> { return std::nullopt; };
  const Case cases[] = {
      {"broker settings", reply("GET", "/api/admin/extension/settings/amqp", 500, "", ""),
       AmqpPeer::Refuse::Login, "Can't get AMQP configuration from Drovik", false},
      {"extension query", reply("GET", "/api/admin/extension/service/query", 200, "", ""),
       AmqpPeer::Refuse::Login, "XML syntax error", false},
      {"extension creation", reply("POST", "/api/admin/extension/service", 201, "<Service href=\"", "\"/>"),
       AmqpPeer::Refuse::Login, "can not find uuid from href ", true},
      {"broker refuses the login", none, AmqpPeer::Refuse::Login, "Can't connect to AMQP", false},
      {"broker refuses the queue", none, AmqpPeer::Refuse::QueueDeclare, "Exception (406) Reason: ", true},
  };
  sim_.withRegistration([](sim::RegistrationState& state) {
    state.amqp.host = AmqpPeer::kHost;
    state.amqp.useSsl = "false";
  });
  const std::string ordinary =
      "Gr\xc3\xbc\xc3\x9f"
      "e \xe2\x82\xac, 5 (of 7)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& text : {kHostile, ordinary}) {
      sim_.clearFaults();
      if (auto fault = c.drovik(text)) sim_.addFault(*fault);
      AmqpPeer broker(c.broker, text);
      if (!broker.listening()) GTEST_SKIP() << AmqpPeer::kHost << ":5672 is taken";
      auto result = connect(
          {"--amqp-user=kiv", "--amqp-pass=" + std::string(kBrokerPass), "--amqp-exchange=kiv.exchange"},
          "yes\n");
      EXPECT_NE(result.out.find(c.step), std::string::npos) << result.out;
      if (text == kHostile) {
        expectNoRawControl(result.out, result.err);
      } else if (c.shown) {
        // The broker's reason is quoted.
        EXPECT_NE(result.out.find(c.step + (c.step.ends_with(": ") ? "\"" : "") + ordinary),
                  std::string::npos)
            << result.out;
      }
    }
  }
}

// Ordinary text keeps every byte: the summary and the success line of a
// plain run are as they always were.
TEST_F(HostileText, OrdinaryRunPrintsAsBefore) {
  auto result = connect({"--mqtt"}, "yes\n");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\nSuccessfully connected and configured with Drovik for Lumtra.\n"),
            std::string::npos)
      << result.out;
  expectNoRawControl(result.out, result.err);
}

// A Drovik that answers two bytes a second: the run is given up within the
// low-speed window (30 s) plus its own steps, names the URL, and a next run
// takes the lock at once. On the real clock, with the tool's own limits; a
// run that outlasts the window by far is killed, so that a lost floor fails
// here rather than at the overall limit of ten minutes.
TEST_F(HostileText, TricklingDrovikIsGivenUpWithinTheWindow) {
  sim::Fault trickle;
  trickle.method = "POST";
  trickle.pathPattern = "/cloudapi/1.0.0/sessions/provider";
  trickle.trickleBytes = 1000;
  sim_.addFault(trickle);
  auto result = runProgram(KIV_SANDBOX_BIN, connectArgs({"--mqtt"}), sandbox_.env(), "yes\n", false,
                           std::chrono::seconds(90));
  EXPECT_NE(result.status, 137) << "still running after 90 s";
  EXPECT_NE(result.out.find("transfer too slow: fewer than 256 bytes a second over 30 s, given up"),
            std::string::npos)
      << result.out << result.err;
  EXPECT_NE(result.out.find(sim_.url() + "/cloudapi/1.0.0/sessions/provider"), std::string::npos)
      << result.out;
  sim_.clearFaults();
  auto next = sandbox_.run({"args", "list"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
}

// Local faults are found before any request goes to Drovik: not even the
// login is sent.
TEST_F(HostileText, LocalChecksComeBeforeAnyChangeInDrovik) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::function<void()> prepare;
  };
  const auto plugin = sandbox_.file("/opt/tarsel/kiv/plugin.zip");
  const Case cases[] = {
      {"service password too long for the file, from the environment",
       {"--mqtt", "--sa-pass=", "--force"},
       {{"KIV_SA_PASS", std::string(100 * 1024, 'p')}},
       [] {}},
      {"plugin package missing", {"--mqtt"}, {}, [&] { std::filesystem::remove(plugin); }},
      {"plugin package not a package", {"--mqtt"}, {}, [&] { std::ofstream(plugin) << "not a zip"; }},
      {"AMQP run without the broker login", {}, {}, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    sim_.clearRequests();
    auto env = sandbox_.env();
    for (const auto& [name, value] : c.env) env[name] = value;
    auto result = runProgram(KIV_SANDBOX_BIN, connectArgs(c.extra), env, "yes\n");
    EXPECT_NE(result.out, "") << "the fault is reported";
    for (const auto& request : sim_.requests())
      ADD_FAILURE() << request.method << " " << request.path << "\n" << result.out;
  }
}

}  // namespace
}  // namespace kiv::testing
