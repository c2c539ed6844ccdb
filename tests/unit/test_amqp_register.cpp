#include <gtest/gtest.h>

#include "amqp/register.hpp"
#include "testutil/drovik_session_fixture.hpp"

namespace kiv::amqp {
namespace {

using kiv::sim::RegistrationState;
using kiv::sim::SimExtension;

class RegisterTest : public kiv::testing::DrovikSessionTest {
 protected:
  std::string existing(bool enabled) {
    return sim_.withRegistration([&](RegistrationState& reg) {
      SimExtension ext;
      ext.id = sim::DrovikState::newId();
      ext.name = "Lumtra";
      ext.nameSpace = "com.tarsel.drovik.kiv";
      ext.enabled = enabled;
      reg.extensions.push_back(ext);
      return ext.id;
    });
  }
  // The one registration left in the simulator.
  SimExtension registered() {
    return sim_.withRegistration([](RegistrationState& reg) {
      EXPECT_EQ(reg.extensions.size(), 1u);
      return reg.extensions.at(0);
    });
  }
};

TEST_F(RegisterTest, ReplacesAnExistingRegistration) {
  const std::string service = "/api/admin/extension/service";
  struct Case {
    const char* name;
    std::optional<bool> existingEnabled;
    std::vector<std::string> sequence;  // after the query
  };
  const Case cases[] = {
      {"none", std::nullopt, {"POST " + service}},
      {"enabled", true, {"PUT " + service + "/OLD", "DELETE " + service + "/OLD", "POST " + service}},
      {"disabled", false, {"DELETE " + service + "/OLD", "POST " + service}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.withRegistration([](RegistrationState& reg) { reg.extensions.clear(); });
    std::string old = c.existingEnabled ? existing(*c.existingEnabled) : "";
    sim_.clearRequests();

    auto uuid = RegiesterAMQP(session_, "systemExchange", "kiv.route");
    ASSERT_TRUE(uuid) << uuid.error().message();
    std::vector<std::string> expected = {"GET " + service + "/query"};
    for (std::string call : c.sequence) {
      if (size_t at = call.find("OLD"); at != std::string::npos) call.replace(at, 3, old);
      expected.push_back(call);
    }
    EXPECT_EQ(calls(), expected);
    SimExtension now = registered();
    EXPECT_EQ(now.id, *uuid);
    EXPECT_NE(now.id, old);
    EXPECT_TRUE(now.enabled);
    EXPECT_EQ(now.exchange, "systemExchange");
    EXPECT_EQ(now.routingKey, "kiv.route");
    EXPECT_EQ(now.apiFilters, std::vector<std::string>{"/api/kiv/v1/.*"});
  }
  auto found = log_.withMessage("Found the extension of KIV");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(log_.withMessage("Try to delete the existing extension").size(), 2u);
  EXPECT_EQ(log_.withMessage("Successfully create extension for Lumtra").size(), 3u);
}

TEST_F(RegisterTest, AFailedQueryStopsTheRegistration) {
  sim_.addFault(
      sim::Fault{.pathPattern = "/api/admin/extension/service/query", .status = 200, .body = "<html"});
  EXPECT_FALSE(RegiesterAMQP(session_, "systemExchange", "kiv"));
  EXPECT_EQ(calls(), std::vector<std::string>{"GET /api/admin/extension/service/query"});
}

}  // namespace
}  // namespace kiv::amqp
