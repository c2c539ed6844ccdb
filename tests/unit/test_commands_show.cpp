/*
 * Checks which rows the show command prints for each transport, with and without TLS and
 * passwords. filled() gives the text fields values that carry their own key names, and shownKeys()
 * picks those names out of the printed table again. The comparison is thus between sets of keys
 * and does not depend on labels, row order or column widths. A second test checks labels instead,
 * because an empty configuration has no values to pick out.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "commands/show.hpp"
#include "model/metadata.hpp"
#include "model/records.hpp"
#include "store/config_service.hpp"
#include "testutil/command_runner.hpp"

namespace kiv {
namespace {
using kiv::testing::runAction;

// Every stored field of Drovik holds "<key name>=v", so a row tells its key name.
model::Drovik filled(std::string mqttBoot, std::string useSSL) {
  model::Drovik d;
  for (const auto& field : model::Drovik::Fields()) {
    if (field.kind == model::FieldKind::Text) d.*field.text = std::string(field.tags.key) + "=v";
  }
  // Set after the loop so that they replace the "<key>=v" markers: these two values choose the
  // layout and must hold what the case asks for.
  d.MQTTBoot = std::move(mqttBoot);
  d.AMQPUseSSL = std::move(useSSL);
  return d;
}

std::set<std::string> shownKeys(const std::string& table) {
  std::set<std::string> keys;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    // Borders and rows without a marker are skipped. In "| X | url=v |" the last "| " before "=v"
    // opens the value cell, and the two characters after it are stepped over, which leaves "url".
    auto eq = line.find("=v");
    if (!line.starts_with("| ") || eq == std::string::npos) continue;
    auto start = line.rfind("| ", eq) + 2;
    keys.insert(line.substr(start, eq - start));
  }
  return keys;
}

TEST(ShowCommandTest, LayoutsFollowTheTransportAndThePasswordFlag) {
  using Keys = std::set<std::string>;
  // The longest layout without passwords; the plain AMQP one is derived from it by removal.
  const Keys amqpTls = {"url",
                        "fingerprints_sha_256",
                        "sauser",
                        "amqp-host",
                        "amqp-port",
                        "amqp-xuser",
                        "amqp-exchange",
                        "amqp-routingkey",
                        "amqp-queue",
                        "amqp-vhost",
                        "amqp-prefix",
                        "amqp-use-ssl",
                        "amqp-fingerprints_sha_256",
                        "amqp-accept-all-ssl",
                        "extension-uuid"};
  Keys amqpPlain = amqpTls;
  amqpPlain.erase("fingerprints_sha_256");
  amqpPlain.erase("amqp-fingerprints_sha_256");
  amqpPlain.erase("amqp-use-ssl");  // holds a non-"true" value below, but is still a row
  const Keys mqtt = {
      "url",           "sauser", "mqtt.ext-triplet", "mqtt.topic-to-monitor", "mqtt.topic-to-respond",
      "extension-uuid"};
  // Takes the set by value, so the base layout stays as it was for the other cases.
  auto with = [](Keys keys, std::initializer_list<const char*> more) {
    keys.insert(more.begin(), more.end());
    return keys;
  };

  struct Case {
    std::string name, mqttBoot, useSSL;
    bool showPassword;
    Keys expected;
  };
  // An empty mqtt.boot gives the AMQP layout just as "false" does. Both switches are compared
  // exactly, so "True" does not select MQTT and "TRUE" does not turn on the TLS rows.
  const std::vector<Case> cases = {
      {"mqtt", "true", "true", false, mqtt},
      {"mqtt -s", "true", "true", true, with(mqtt, {"sapass", "mqtt.ext-token"})},
      {"amqp tls", "false", "true", false, amqpTls},
      {"amqp tls --show-password", "", "true", true, with(amqpTls, {"sapass", "amqp-xpass"})},
      {"amqp plain", "", "false", false, amqpPlain},
      {"capitalised mqtt.boot is amqp", "True", "false", false, amqpPlain},
      {"capitalised use-ssl is no tls", "", "TRUE", false, amqpPlain},
  };
  for (const auto& c : cases) {
    store::ConfigService config;
    config.SetDrovikModel(filled(c.mqttBoot, c.useSSL));
    // The extra words are positional arguments, and they must not change the table.
    auto ran = runAction(*NewShowCommand(config), {{"show-password", c.showPassword ? "true" : "false"}}, "",
                         {"ignored", "words"});
    ASSERT_TRUE(ran.status);
    Keys shown = shownKeys(ran.out);
    // the use-ssl row holds its own value, not "<key>=v"
    shown.erase("amqp-use-ssl");
    // Dropped on both sides, because shownKeys() cannot recognise a row whose value lacks the "=v"
    // marker.
    Keys expected = c.expected;
    expected.erase("amqp-use-ssl");
    EXPECT_EQ(shown, expected) << c.name << "\n" << ran.out;
    EXPECT_TRUE(ran.out.find("Drovik Setting for Lumtra") != std::string::npos);
  }
}

TEST(ShowCommandTest, EmptyConfigurationPrintsTheEmptyAmqpLayout) {
  const store::ConfigService empty;
  auto ran = runAction(*NewShowCommand(empty));
  ASSERT_TRUE(ran.status);
  // With no switch set the plain AMQP layout is used: its labels appear with empty values, while
  // fingerprint, MQTT and password rows are left out.
  EXPECT_NE(ran.out.find(" Drovik URL | "), std::string::npos);
  EXPECT_NE(ran.out.find("AMQP Accept All SSL"), std::string::npos);
  EXPECT_EQ(ran.out.find("Finger Prints"), std::string::npos);
  EXPECT_EQ(ran.out.find("MQTT"), std::string::npos);
  EXPECT_EQ(ran.out.find("Password"), std::string::npos);
}

TEST(ShowIgnoreList, NamesTheKeysOfTheOtherTransport) {
  // The argument names the group whose keys are listed, so "mqtt" gives the keys a table for AMQP
  // leaves out. Both boot switches belong to that list.
  for (const char* key : {"mqtt.boot", "amqp-boot", "mqtt.ext-triplet", "mqtt.ext-token",
                          "mqtt.topic-to-monitor", "mqtt.topic-to-respond"}) {
    EXPECT_NE(getIgnoredFields("mqtt").find(key), std::string::npos) << key;
  }
  EXPECT_EQ(getIgnoredFields("mqtt").find("amqp-host"), std::string::npos);
  EXPECT_TRUE(getIgnoredFields("mqtt").starts_with("mqtt.boot, amqp-boot"));
  EXPECT_NE(getIgnoredFields("amqp").find("amqp-accept-all-ssl"), std::string::npos);
}

}  // namespace
}  // namespace kiv
