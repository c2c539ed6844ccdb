#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/connect_fixture.hpp"
#include "testutil/http2_front.hpp"
#include "testutil/text_checks.hpp"
#include "util/text.hpp"

// Drovik servers behind a common front end speak HTTP/2, whose header names
// are lower case on the wire: `connect` must work through one, and the
// tracing must still hide the session's token.
namespace kiv::testing {
namespace {

using kiv::testing::contains;

class ConnectOverHttp2 : public ConnectTest {};

TEST_F(ConnectOverHttp2, ConnectThroughAnHttp2FrontIsTracedWithTheTokenMasked) {
  if (Http2Front::program().empty())
    GTEST_SKIP() << "nghttpx (Debian package nghttp2-proxy) is not installed";
  Http2Front front(sim_.port());
  auto args = connectArgs({"--mqtt"});
  args[1] = "--url=" + front.url() + "/";
  auto result = sandbox_.run(args, "yes\n");
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(result.out.ends_with("Successfully connected and configured with Drovik for Lumtra.\n"))
      << result.out << front.errorLog();

  // Stored: the front's address, the MQTT registration and its encrypted token.
  const std::string runtime = runtimeFile();
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.url=" + front.url() + "\n")) << runtime;
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.mqtt.boot=true\n"));
  EXPECT_TRUE(contains(runtime, "kiv.drovik-endpoint.mqtt.ext-token=ENC:"));

  // Every request reached the simulator through the front, from an HTTP/2 client.
  auto requests = sim_.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_TRUE(contains(request.header("Via"), "2 nghttpx")) << request.method << " " << request.path;
  }

  // The login reply's dump: the HTTP/2 status line, and the token header,
  // which came in lower case, shown by name with its value masked.
  std::vector<std::string> replies;
  std::istringstream log(readFile(sandbox_.logFile()));
  for (std::string line; std::getline(log, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("msg", "").starts_with("Received HTTP response: ")) {
      replies.push_back(record["msg"]);
    }
  }
  ASSERT_FALSE(replies.empty());
  for (const auto& reply : replies) {
    EXPECT_TRUE(reply.starts_with("Received HTTP response: \"HTTP/2.0 ")) << reply.substr(0, 80);
  }
  int tokenLines = 0;
  for (const auto& reply : replies) {
    if (!contains(reply, "HTTP/2.0 200 OK") ||
        !contains(toLowerAscii(reply), "x-tarsel-ostrel-access-token")) {
      continue;
    }
    ++tokenLines;
    EXPECT_TRUE(contains(reply, "\\r\\nX-Tarsel-Ostrel-Access-Token: ******\\r\\n")) << reply;
  }
  EXPECT_EQ(tokenLines, 1) << "one login";

  std::vector<std::string> secrets = {kServicePass, sim::DrovikSim::kAdminPassword};
  sim_.withState([&](sim::DrovikState& state) {
    for (const auto& [token, user] : state.tokens) secrets.push_back(token);
  });
  sim_.withRegistration([&](sim::RegistrationState& state) {
    for (const auto& [token, ext] : state.extensionTokens) secrets.push_back(token);
  });
  ASSERT_GE(secrets.size(), 4u);
  expectSecretsHidden(result, secrets);
}

}  // namespace
}  // namespace kiv::testing
