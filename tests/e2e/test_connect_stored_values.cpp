/*
 * Makes the simulated server return values with control characters and checks that `connect`
 * refuses to store them. One good run comes first, to give the runtime file its settings. Each
 * case then alters one value on the server, runs `connect`, restores the server and checks that
 * the error names the right key and the file is unchanged. A last normal run shows that storing
 * still works.
 */
#include <gtest/gtest.h>

#include <functional>

#include "testutil/connect_fixture.hpp"

namespace kiv::testing {
namespace {

// The leading line break ends the real value's line. Written out unchecked, "ext/monitor" plus
// this text would become three lines, the last two being settings of their own.
constexpr const char* kInjected =
    "\nkiv.drovik-endpoint.url=https://evil:8443\njvm.options=-javaagent:/tmp/x.jar";

// What Drovik hands back is stored in the runtime file; a value with a line
// break would add settings of its own there, which the next load would take.
class StoredDrovikValues : public ConnectTest {};

TEST_F(StoredDrovikValues, ValuesWithControlCharactersEndTheRunBeforeAnythingIsStored) {
  // Also gets the certificate approved, which lets the later runs do with empty input.
  ASSERT_EQ(connect({"--mqtt"}, "yes\n").status, 0);
  struct Case {
    std::string name;
    bool mqtt;
    std::function<void(sim::RegistrationState&)> inject;
    std::string key, step;
  };
  const std::string mqttStep = "Step 5: register extension over MQTT";
  const std::string amqpStep = "Step 5.1: get AMQP information from Drovik";
  // Builds an injector that replaces one field of the registration reply, chosen by its JSON path.
  // The text is captured by value because the injector runs long after this call has returned.
  auto reply = [](const char* pointer, std::string text) {
    return [pointer, text](sim::RegistrationState& state) { state.createdExtensionReplyTexts[pointer] = text; };
  };
  // The cases go beyond line feeds: carriage return, escape and DEL (0x7f) must be refused too,
  // and DEL lies above the usual control range below 0x20.
  const std::vector<Case> cases = {
      {"monitor topic", true, reply("/mqttTopics/monitor", std::string("ext/monitor") + kInjected),
       "mqtt.topic-to-monitor", mqttStep},
      {"respond topic", true, reply("/mqttTopics/respond", "ext/respond\rjvm.options=x"), "mqtt.topic-to-respond",
       mqttStep},
      {"triplet from the vendor", true, reply("/vendor", "Tarsel\x1b[2J"), "mqtt.ext-triplet", mqttStep},
      {"triplet from the version", true, reply("/version", std::string("1.0.0") + kInjected), "mqtt.ext-triplet",
       mqttStep},
      {"AMQP prefix", false, [](sim::RegistrationState& s) { s.amqp.prefix = std::string("drovik") + kInjected; },
       "amqp-prefix", amqpStep},
      {"AMQP host", false, [](sim::RegistrationState& s) { s.amqp.host += kInjected; }, "amqp-host", amqpStep},
      {"AMQP virtual host", false, [](sim::RegistrationState& s) { s.amqp.vhost = "/\x7f"; }, "amqp-vhost",
       amqpStep},
      {"AMQP use SSL", false, [](sim::RegistrationState& s) { s.amqp.useSsl = std::string("false") + kInjected; },
       "amqp-use-ssl", amqpStep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = runtimeFile();
    // Some injectors append to the current value, so without this copy to restore from, the damage
    // would carry over into the following cases.
    const sim::SimAmqpSettings amqp = sim_.withRegistration([](sim::RegistrationState& s) { return s.amqp; });
    sim_.withRegistration(c.inject);
    auto result = connect(c.mqtt ? std::vector<std::string>{"--mqtt"}
                                 : std::vector<std::string>{"--amqp-user=u", "--amqp-pass=Amqp!Pass1"},
                          "");
    sim_.withRegistration([&amqp](sim::RegistrationState& s) {
      s.createdExtensionReplyTexts.clear();
      s.amqp = amqp;
    });

    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("the Drovik setting cannot be stored: the value of kiv.drovik-endpoint." + c.key +
                              " holds a control character\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("Successfully connected"), std::string::npos);
    EXPECT_EQ(runtimeFile(), before);
    EXPECT_NE(readFile(sandbox_.logFile()).rfind(c.step), std::string::npos);
  }
  // Nothing was left behind that keeps the next run from storing its result.
  auto again = connect({"--mqtt"}, "");
  EXPECT_NE(again.out.find("Successfully connected"), std::string::npos) << again.out;
  EXPECT_EQ(runtimeFile().find("evil"), std::string::npos);
}

}  // namespace
}  // namespace kiv::testing
