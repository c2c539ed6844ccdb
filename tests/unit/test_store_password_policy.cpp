#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "store/password_policy.hpp"

namespace kiv::store {
namespace {

// NO_COLOR set (or unset) for one scope; the colour tests must not depend on
// the environment they happen to run in.
class ScopedNoColor {
 public:
  explicit ScopedNoColor(const char* value) {
    if (const char* old = std::getenv("NO_COLOR")) saved_ = old;
    if (value != nullptr) ::setenv("NO_COLOR", value, 1);
    else ::unsetenv("NO_COLOR");
  }
  ~ScopedNoColor() {
    if (saved_) ::setenv("NO_COLOR", saved_->c_str(), 1);
    else ::unsetenv("NO_COLOR");
  }

 private:
  std::optional<std::string> saved_;
};

const std::vector<ValidateType> kExportPolicy = {kMinLength, kUppercase, kLowercase,
                                                 kDigit,     kSpecial,   kMaxLength};

// The set of failed rules, read back from the report's colour sequences.
std::string failedRules(const std::string& password, const std::vector<ValidateType>& list) {
  ScopedNoColor colour(nullptr);
  std::ostringstream out;
  bool passed = ValidatePasswordByPolicy("pw", password, list, out);
  EXPECT_EQ(passed, out.str().empty()) << password;
  std::string failed;
  std::istringstream lines(out.str());
  int rule = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  [")) continue;
    if (line.starts_with("  [\x1b[31m")) failed += std::to_string(list[static_cast<std::size_t>(rule)]);
    ++rule;
  }
  return failed;
}

TEST(PasswordPolicy, RulesAndTheirFailures) {
  struct Case {
    std::string password;
    const std::vector<ValidateType>* list;
    std::string failed;
  };
  const std::vector<Case> cases = {
      {"Abcdef1!", &DefaultValidatePolicyList, ""},
      {"Abcdef1_", &DefaultValidatePolicyList, ""},
      {"Abcdef1[", &DefaultValidatePolicyList, ""},
      {"Abcdef1~", &DefaultValidatePolicyList, ""},
      {"Abcde1!", &DefaultValidatePolicyList, "0"},
      {"Abcdef1 ", &DefaultValidatePolicyList, "4"},
      {"abcdef1!", &DefaultValidatePolicyList, "1"},
      {"\xc3\x84"
       "bcdef1!",
       &DefaultValidatePolicyList, "1"},  // Ä is not A to Z
      {"ABCDEF1!", &DefaultValidatePolicyList, "2"},
      {"Abcdefg!", &DefaultValidatePolicyList, "3"},
      {"", &DefaultValidatePolicyList, "01234"},
      {"", &kExportPolicy, "01234"},
      {"Abcdefghijklmnopqrstuvwxyz12345!!", &DefaultValidatePolicyList, ""},
      {"Abcdefghijklmnopqrstuvwxyz12345!!", &kExportPolicy, "5"},
      {"Abcdefghijklmnopqrstuvwxyz1234!!", &kExportPolicy, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failedRules(c.password, *c.list), c.failed) << c.password;
}

TEST(PasswordPolicy, ReportText) {
  ScopedNoColor colour(nullptr);
  std::ostringstream out;
  EXPECT_FALSE(ValidatePasswordByPolicy("encryption key", "Abcde1!", DefaultValidatePolicyList, out));
  EXPECT_EQ(
      out.str(),
      "The encryption key does not meet criteria of the enforcing password policy:\n"
      "  [\x1b[31mAt least 8 characters in length\x1b[0m]\n"
      "  [Minimum 1 uppercase character]\n"
      "  [Minimum 1 lowercase character]\n"
      "  [Minimum 1 numeric digit character]\n"
      "  [Minimum 1 special character. Only visible ASCII characters, excluding space and non-printing "
      "control characters such as BEL, Nul,...]\n"
      "\nIf you would like to turn off the password enforcement, please append argument '--force' to the "
      "command.\n\n");
}

std::string report(const char* noColor) {
  ScopedNoColor setting(noColor);
  std::ostringstream out;
  EXPECT_FALSE(ValidatePasswordByPolicy("encryption key", "abc def", kExportPolicy, out));
  return out.str();
}

// Any non-empty NO_COLOR removes the colour sequences and nothing else.
TEST(PasswordPolicy, NoColorRemovesExactlyTheColourSequences) {
  const std::string coloured = report(nullptr);
  ASSERT_NE(coloured.find("\x1b[31m"), std::string::npos);
  std::string stripped = coloured;
  for (const std::string sequence : {"\x1b[31m", "\x1b[0m"}) {
    for (auto at = stripped.find(sequence); at != std::string::npos; at = stripped.find(sequence)) {
      stripped.erase(at, sequence.size());
    }
  }
  EXPECT_EQ(report(""), coloured);
  for (const char* value : {"1", "0", "false"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(report(value), stripped);
  }
  EXPECT_EQ(stripped.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kiv::store
