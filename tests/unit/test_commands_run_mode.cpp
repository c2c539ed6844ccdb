#include <gtest/gtest.h>

#include <map>
#include <string>

#include "commands/run_mode.hpp"

namespace kiv {
namespace {

ParsedRunMode parsedFrom(const std::map<std::string, std::string>& environment, bool errorIsTerminal = true) {
  return parseRunMode(
      [&](const char* name) -> const char* {
        auto it = environment.find(name);
        return it == environment.end() ? nullptr : it->second.c_str();
      },
      errorIsTerminal);
}

TEST(RunMode, NothingSetIsTheConsoleRun) {
  const ParsedRunMode parsed = parsedFrom({});
  EXPECT_FALSE(parsed.mode.json());
  EXPECT_FALSE(parsed.mode.strictExit);
  EXPECT_FALSE(parsed.mode.scripted());
  EXPECT_TRUE(parsed.mode.given.empty());
  EXPECT_FALSE(parsed.mode.lockTimeout);
  EXPECT_TRUE(parsed.warnings.empty());
}

// Known values set the mode silently; any other value leaves the default
// and is told in one line that names the variable and the value.
TEST(RunMode, EachValueIsKnownOrWarnedAbout) {
  struct Case {
    const char* variable;
    const char* value;
    bool json;
    bool strict;
    bool warned;
    std::optional<long> lockSeconds = std::nullopt;
  };
  const Case cases[] = {
      {"KIV_OUTPUT", "json", true, false, false},     {"KIV_OUTPUT", "text", false, false, false},
      {"KIV_OUTPUT", "", false, false, false},        {"KIV_OUTPUT", "JSON", false, false, true},
      {"KIV_OUTPUT", "yaml", false, false, true},     {"KIV_STRICT_EXIT", "1", false, true, false},
      {"KIV_STRICT_EXIT", "0", false, false, false},  {"KIV_STRICT_EXIT", "", false, false, false},
      {"KIV_STRICT_EXIT", "true", false, false, true}, {"KIV_STRICT_EXIT", "yes", false, false, true},
      {"KIV_LOCK_TIMEOUT", "0", false, false, false, 0},
      {"KIV_LOCK_TIMEOUT", "5", false, false, false, 5},
      {"KIV_LOCK_TIMEOUT", "86400", false, false, false, 86400},
      {"KIV_LOCK_TIMEOUT", "", false, false, false},
      {"KIV_LOCK_TIMEOUT", "86401", false, false, true},
      {"KIV_LOCK_TIMEOUT", "-1", false, false, true},
      {"KIV_LOCK_TIMEOUT", "5s", false, false, true},
      {"KIV_LOCK_TIMEOUT", " 5", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    const ParsedRunMode parsed = parsedFrom({{c.variable, c.value}});
    EXPECT_EQ(parsed.mode.json(), c.json);
    EXPECT_EQ(parsed.mode.strictExit, c.strict);
    ASSERT_EQ(parsed.mode.lockTimeout.has_value(), c.lockSeconds.has_value());
    if (c.lockSeconds) EXPECT_EQ(parsed.mode.lockTimeout->count(), *c.lockSeconds);
    ASSERT_EQ(parsed.warnings.size(), c.warned ? 1U : 0U);
    if (c.warned) {
      EXPECT_EQ(parsed.warnings[0].find('\n'), std::string::npos);
      EXPECT_TRUE(parsed.warnings[0].starts_with("kiv: " + std::string(c.variable) + "=\"" + c.value + "\" "))
          << parsed.warnings[0];
    }
  }
}

// A hostile value stays one quoted line.
TEST(RunMode, AWarnedValueIsQuoted) {
  const ParsedRunMode parsed = parsedFrom({{"KIV_OUTPUT", "x\n\x1b[2Jy"}});
  ASSERT_EQ(parsed.warnings.size(), 1U);
  EXPECT_NE(parsed.warnings[0].find(R"("x\n\x1b[2Jy")"), std::string::npos) << parsed.warnings[0];
}

// The values read later in the run (secrets, pins, the assumed answer) are
// kept as given, empty ones too; nothing else is.
TEST(RunMode, TheRunKeepsTheOtherVariablesItReads) {
  const std::map<std::string, std::string> environment = {
      {"KIV_ADMIN_PASS", "a"},        {"KIV_SA_PASS", "b"},    {"KIV_AMQP_PASS", ""},
      {"KIV_ARCHIVE_KEY", "d"},       {"KIV_ASSUME_YES", "1"}, {"KIV_DROVIK_FINGERPRINT", "ab:cd"},
      {"KIV_AMQP_FINGERPRINT", "ef"}, {"HOME", "/root"},       {"KIV_OUTPUT", "json"}};
  const cli::RunMode mode = parsedFrom(environment).mode;
  for (const auto& [name, value] : environment) {
    SCOPED_TRACE(name);
    const bool kept = name != "HOME" && name != "KIV_OUTPUT";
    EXPECT_EQ(mode.given.contains(name), kept);
    if (kept) EXPECT_EQ(mode.value(name), value);
  }
}

// NO_COLOR (non-empty) always turns the colour off; the JSON mode, whose
// report goes to standard error, also when that is no terminal.
TEST(RunMode, ColourUnlessNoColorOrAScriptReadsStandardError) {
  struct Case {
    const char* noColor;  // nullptr: unset
    bool json;
    bool errorIsTerminal;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, false, true, true}, {nullptr, false, false, true}, {"", false, false, true},
      {"1", false, true, false},    {"0", false, true, false},     {nullptr, true, true, true},
      {nullptr, true, false, false}, {"1", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.noColor ? c.noColor : "unset") << " json " << c.json << " tty "
                                      << c.errorIsTerminal);
    std::map<std::string, std::string> environment;
    if (c.noColor) environment["NO_COLOR"] = c.noColor;
    if (c.json) environment["KIV_OUTPUT"] = "json";
    EXPECT_EQ(parsedFrom(environment, c.errorIsTerminal).mode.colour, c.colour);
  }
}

}  // namespace
}  // namespace kiv
