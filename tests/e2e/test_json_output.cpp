#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "net/certificate.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/text_checks.hpp"

// KIV_OUTPUT=json: the document each command prints holds the values its
// table shows, parsed back by a JSON parser; secrets only with -s; everything
// for a person goes to standard error; without the variable not a byte changes.
namespace kiv::testing {
namespace {

using Env = std::map<std::string, std::string>;
using Rows = std::vector<std::pair<std::string, std::string>>;

using kiv::testing::contains;

std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The (label, value) rows of a bordered key-value table, in order.
Rows tableRows(const std::string& table) {
  Rows rows;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| ")) continue;
    auto middle = line.find(" | ");
    rows.emplace_back(trim(line.substr(2, middle - 2)),
                      trim(line.substr(middle + 3, line.size() - middle - 5)));
  }
  return rows;
}

// The document's "values", in order, as (key, value).
Rows jsonRows(const nlohmann::ordered_json& values) {
  Rows rows;
  for (const auto& [key, value] : values.items()) rows.emplace_back(key, value.get<std::string>());
  return rows;
}

std::vector<std::string> valuesOf(const Rows& rows) {
  std::vector<std::string> values;
  for (const auto& row : rows) values.push_back(row.second);
  return values;
}
std::vector<std::string> keysOf(const Rows& rows) {
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.first);
  return keys;
}

class JsonOutput : public ConnectTest {
 public:
  RunResult run(const std::vector<std::string>& args, const Env& env = {},
                const std::string& input = "") const {
    Env all = sandbox_.env();
    for (const auto& [key, value] : env) all[key] = value;
    return runProgram(KIV_SANDBOX_BIN, args, all, input);
  }
  // The command's document: standard output parses whole, as one JSON value.
  nlohmann::ordered_json document(const std::vector<std::string>& args, const Env& env = {}) const {
    Env json = env;
    json["KIV_OUTPUT"] = "json";
    auto result = run(args, json);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    auto parsed = nlohmann::ordered_json::parse(result.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << result.out;
    return parsed;
  }
  std::string fingerprint() const { return net::certificateFingerprint(sim_.certificate().get()); }
  // The table and the document of one command agree row for row, and other
  // values of the variable leave the table as it is.
  nlohmann::ordered_json expectSameRows(const std::vector<std::string>& args) const {
    auto table = run(args);
    EXPECT_EQ(table.status, 0);
    for (const char* other : {"", "table", "JSON"})
      EXPECT_EQ(run(args, {{"KIV_OUTPUT", other}}).out, table.out) << other;
    auto doc = document(args);
    Rows shown = tableRows(table.out);
    Rows parsed = jsonRows(doc["values"]);
    EXPECT_EQ(valuesOf(parsed), valuesOf(shown));
    return doc;
  }
};

TEST_F(JsonOutput, ShowAfterMqttConnectHoldsTheTablesValuesAndTheState) {
  auto first = connect({"--mqtt"}, "yes\n");
  ASSERT_TRUE(contains(first.out, "Successfully connected")) << first.out;

  auto doc = expectSameRows({"show"});
  EXPECT_EQ(keysOf(jsonRows(doc["values"])),
            (std::vector<std::string>{"url", "sauser", "mqtt.ext-triplet", "mqtt.topic-to-monitor",
                                      "mqtt.topic-to-respond", "extension-uuid"}));
  EXPECT_EQ(doc["initialised"], true);
  EXPECT_EQ(doc["connected"], true);
  EXPECT_EQ(doc["transport"], "mqtt");
  EXPECT_EQ(doc["url"], sim_.url());
  EXPECT_EQ(doc["service_account"], "kiv-svc_1");
  EXPECT_EQ(doc["extension_uuid"], doc["values"]["extension-uuid"]);
  EXPECT_FALSE(doc["extension_uuid"].get<std::string>().empty());
  // The Drovik fingerprint is not a row of the MQTT table, but a script needs it.
  EXPECT_EQ(doc["drovik_fingerprint"], fingerprint());
  EXPECT_EQ(doc["amqp_fingerprint"], "");
  EXPECT_EQ(doc["cipher"], "AES_CFB");
  EXPECT_FALSE(contains(doc.dump(), kServicePass));

  // -s alone adds the secrets, as the table does.
  auto secret = expectSameRows({"show", "-s"});
  auto plainKeys = keysOf(jsonRows(doc["values"]));
  auto secretKeys = keysOf(jsonRows(secret["values"]));
  std::vector<std::string> added;
  for (const auto& key : secretKeys) {
    if (std::find(plainKeys.begin(), plainKeys.end(), key) == plainKeys.end()) added.push_back(key);
  }
  EXPECT_EQ(added, (std::vector<std::string>{"sapass", "mqtt.ext-token"}));
  EXPECT_EQ(secret["values"]["sapass"], kServicePass);
  nlohmann::ordered_json withoutValues = secret;
  withoutValues.erase("values");
  doc.erase("values");
  EXPECT_EQ(withoutValues, doc) << "the flag changes the values only";
}

TEST_F(JsonOutput, ShowOfANewApplianceSaysItIsNotConnected) {
  auto doc = expectSameRows({"show"});
  EXPECT_EQ(doc["initialised"], true);
  EXPECT_EQ(doc["connected"], false);
  EXPECT_EQ(doc["transport"], "");
  EXPECT_EQ(doc["drovik_fingerprint"], "");
}

// Before the first run has written any file, a script's look at the state
// finds none and says so, without creating one.
TEST_F(JsonOutput, ShowWithoutConfigurationFilesSaysItIsNotInitialised) {
  std::filesystem::remove(sandbox_.systemFile());
  std::filesystem::remove(sandbox_.runtimeFile());
  auto doc = document({"show"});
  EXPECT_EQ(doc["initialised"], false) << doc.dump();
  EXPECT_FALSE(std::filesystem::exists(sandbox_.systemFile()));
}

TEST_F(JsonOutput, ConnectPrintsOnlyTheDocumentOnStandardOutput) {
  auto plain = connect({"--mqtt"}, "yes\n");
  ASSERT_TRUE(contains(plain.out, "Successfully connected")) << plain.out;
  // The summary of a plain run, less the question before it and the line after it.
  Rows summary = tableRows(plain.out.substr(plain.out.find("Drovik Setting for Lumtra")));

  auto json = run(connectArgs({"--mqtt", "--sa-user=other-svc"}), {{"KIV_OUTPUT", "json"}}, "yes\n");
  ASSERT_EQ(json.status, 0) << json.err;
  auto doc = nlohmann::ordered_json::parse(json.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.out;
  EXPECT_EQ(doc["connected"], true);
  EXPECT_EQ(doc["service_account"], "other-svc");
  EXPECT_EQ(keysOf(jsonRows(doc["values"])).size(), summary.size());
  EXPECT_TRUE(contains(json.err, "Successfully connected and configured with Drovik for Lumtra.\n"))
      << json.err;
  EXPECT_FALSE(contains(json.out, kServicePass));

  // A question and the certificate table go to standard error: the stored
  // fingerprint no longer fits Drovik's certificate.
  std::string runtime = runtimeFile();
  auto at = runtime.find("fingerprints_sha_256=" + fingerprint());
  ASSERT_NE(at, std::string::npos) << runtime;
  runtime[at + std::string("fingerprints_sha_256=").size()] ^= 1;
  writeFile(sandbox_.runtimeFile(), runtime);
  auto asked = run(connectArgs({"--mqtt"}), {{"KIV_OUTPUT", "json"}}, "no\n");
  EXPECT_EQ(asked.out, "");
  EXPECT_TRUE(contains(asked.err, "Do you accept this Certificate?\n")) << asked.err;
  EXPECT_TRUE(contains(asked.err, "agree(yes):")) << asked.err;

  // A failure's text too.
  auto failed = run(connectArgs({"--mqtt", "--url="}), {{"KIV_OUTPUT", "json"}});
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Drovik Setting for Lumtra.URL is empty!\nkiv: the Drovik URL is missing: give it with --url\n");
}

TEST_F(JsonOutput, ArgumentsAsTheTableShowsThem) {
  ASSERT_EQ(run({"args", "set", "--k", "jvm.heap", "--v", "2g"}).status, 0);
  ASSERT_EQ(run({"args", "set", "--k", "kiv.system.extra", "--v", "a b"}).status, 0);
  auto table = run({"args", "list"});
  auto doc = document({"args", "list"});
  Rows parsed;
  for (const auto& [key, value] : doc["arguments"].items())
    parsed.emplace_back(key, value.get<std::string>());
  EXPECT_EQ(parsed, tableRows(table.out));
  EXPECT_EQ(parsed.size(), 2U);
  // set ends with the same document; a refusal goes to standard error.
  auto set = document({"args", "set", "--k", "jvm.gc", "--v", "g1"});
  EXPECT_EQ(set["arguments"]["jvm.gc"], "g1");
  auto refused = run({"args", "set", "--k", "kiv.system.masterkey", "--v", "x"}, {{"KIV_OUTPUT", "json"}});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Forbid setting this argument : kiv.system.masterkey\n\n"
            "kiv: Forbid setting this argument : kiv.system.masterkey\n");
}

// Whatever a run does, standard output holds one JSON document or nothing, so
// that `| jq` never meets usage text; the text a person needs is on standard
// error, the same bytes the console run prints on either stream, and a failed
// action's reason line after them.
TEST_F(JsonOutput, StandardOutputIsOneDocumentOrEmptyWhateverTheRunDoes) {
  const std::string archive = "/opt/tarsel/kiv/config.tar";
  ASSERT_EQ(run({"export", "--key", "Str0ng!Key", "--file-name", archive}).status, 0);
  struct Case {
    std::vector<std::string> args;
    bool document;       // the run prints one; otherwise standard output stays empty
    std::string reason;  // the line a failed action adds on standard error (a run whose command
                         // fails before its action starts has its "Error: " line instead)
  };
  const Case cases[] = {
      {{}, false},
      {{"--help"}, false},
      {{"--version"}, true},
      {{"args"}, false},
      {{"help", "show"}, false},
      {{"--nope"}, false},
      {{"nothing"}, false},
      {{"show", "--nope"}, false},
      {{"args", "set", "--k", "kiv.system.masterkey", "--v", "x"},
       false,
       "kiv: Forbid setting this argument : kiv.system.masterkey\n"},
      {{"export", "--key", "weak"},
       false,
       "kiv: The encryption key does not meet criteria of the enforcing password policy\n"},
      {{"import", "--key", "Wr0ng!Key", "--file-name", archive}, false, ""},
      {{"import", "--key", "Str0ng!Key", "--file-name", "/opt/tarsel/kiv/missing.tar"}, false, ""},
      {{"args", "list"}, true},
      {{"show"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto json = run(c.args, {{"KIV_OUTPUT", "json"}});
    if (c.document) {
      EXPECT_FALSE(nlohmann::json::parse(json.out, nullptr, false).is_discarded()) << json.out;
      continue;
    }
    EXPECT_EQ(json.out, "");
    // Standard error is no terminal here: the JSON run's report has no colour.
    auto text = run(c.args, {{"NO_COLOR", "1"}});
    EXPECT_EQ(json.status, text.status);
    EXPECT_EQ(json.err, text.err + text.out + c.reason);
  }
  auto version = document({"--version"});
  EXPECT_EQ(version["name"], "kiv");
  EXPECT_EQ(version["version"], KIV_VERSION);
}

}  // namespace
}  // namespace kiv::testing
