/*
 * Sets up what a connect run needs and runs it against the simulator. The constructor runs the
 * tool once and then writes the plugin package; after that a test calls connect() and inspects the
 * result, the requests the simulator recorded, and the log.
 */
#include "testutil/connect_fixture.hpp"

#include "testutil/drovik_session_fixture.hpp"

namespace kiv::testing {

ConnectTest::ConnectTest() {
  // A first run creates the system file (and answers the re-create question
  // that an empty one prepared by the entry point asks as root).
  auto first = sandbox_.run({"args", "list"}, "yes\n");
  // This failure is not fatal: the constructor goes on and still writes the package.
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  // Keeps the manifest's JSON text, not the bytes of the zip that is built from it.
  pluginBytes_ = R"({"name":"Lumtra","version":"2.0.0","vendor":"Tarsel","license":"x","link":"x",)"
                 R"("pluginName":"Lumtra","description":"d","scope":["service-provider","tenant"]})";
  writeZip(sandbox_.file("/opt/tarsel/kiv/plugin.zip"),
           {{"manifest.json", pluginBytes_}, {"bundle.js", std::string(4096, 'x')}});
}

std::vector<std::string> ConnectTest::connectArgs(const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"connect",
                                   "--url=" + sim_.url() + "/",
                                   "--admin-user=" + std::string(sim::DrovikSim::kAdminUser) + "@" +
                                       sim::DrovikSim::kAdminOrg,
                                   "--admin-pass=" + std::string(sim::DrovikSim::kAdminPassword),
                                   "--sa-user=kiv-svc_1",
                                   "--sa-pass=" + std::string(kServicePass)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

RunResult ConnectTest::connect(const std::vector<std::string>& extra, const std::string& answers) const {
  return sandbox_.run(connectArgs(extra), answers);
}

std::vector<std::string> ConnectTest::calls() const {
  std::vector<std::string> out;
  for (const auto& request : sim_.requests()) out.push_back(request.method + " " + request.path);
  return out;
}

void ConnectTest::expectSecretsHidden(const RunResult& result, const std::vector<std::string>& secrets) const {
  // The log is read at the time of the call, so the run to be checked must have ended.
  std::string log = readFile(sandbox_.logFile());
  // An empty secret is found at position 0 of any text, so it would fail all three checks.
  for (const auto& secret : secrets) {
    EXPECT_EQ(result.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(result.err.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace kiv::testing
