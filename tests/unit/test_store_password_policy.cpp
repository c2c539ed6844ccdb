/*
 * Pins which password rules fail and how that failure is shown. A password and a rule list go into
 * passwordPolicyFindings; one test reduces the result to a string of failed rule numbers, while
 * the other two print it with printPolicyReport through the escaping stream buffer and compare the
 * text. An absent result means the password passed and there is nothing to report.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/terminal_sink.hpp"
#include "commands/password_report.hpp"
#include "store/password_policy.hpp"

namespace kiv::store {
namespace {


// Ends with a maximum length: a 33-character password that the default list accepts fails here
// with rule 5, while 32 characters pass.
const std::vector<ValidateType> kExportPolicy = {kMinLength, kUppercase, kLowercase,
                                                 kDigit,     kSpecial,   kMaxLength};

// The failed rules, in the list's order; empty when the password passes.
std::string failedRules(const std::string& password, const std::vector<ValidateType>& list) {
  auto findings = passwordPolicyFindings(password, list);
  if (!findings) return "";
  EXPECT_EQ(findings->size(), list.size()) << "every rule is reported";
  std::string failed;
  for (std::size_t i = 0; i < findings->size(); ++i) {
    EXPECT_EQ((*findings)[i].rule, list[i]);
    EXPECT_EQ((*findings)[i].detail, allValidationMap().at(list[i]).Detail);
    // The rule's integer value is a single digit, so "01234" reads as five failed rules.
    if (!(*findings)[i].passed) failed += std::to_string((*findings)[i].rule);
  }
  // An empty string already stands for a passing password, so a report without a failure would
  // look like a pass to the caller.
  EXPECT_NE(failed, "") << "a report names a failed rule";
  return failed;
}

TEST(PasswordPolicy, RulesAndTheirFailures) {
  struct Case {
    std::string password;
    const std::vector<ValidateType>* list;
    std::string failed;
  };
  // The literal for Ä is split because the hex escape would otherwise swallow the letters after
  // it. "Abcde1!" has seven characters and breaks only the minimum of eight.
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

// The report as the terminal receives it: through the escaping sink, which
// escapes every control sequence in text, the report keeps its real colour.
std::string reportOnTerminal(bool colour, const std::string& password, const std::vector<ValidateType>& list) {
  auto findings = passwordPolicyFindings(password, list);
  EXPECT_TRUE(findings);
  if (!findings) return "";
  // Declared outside the block so that it outlives the sink; whatever the stream and sink still
  // pass on while being destroyed is in the text before str() reads it.
  std::stringbuf terminal;
  {
    cli::EscapingStreamBuf sink(&terminal);
    std::ostream out(&sink);
    printPolicyReport(out, "encryption key", *findings, colour);
  }
  return terminal.str();
}

TEST(PasswordPolicy, ReportText) {
  EXPECT_EQ(
      reportOnTerminal(true, "Abcde1!", DefaultValidatePolicyList),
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

// Without colour the report loses the colour sequences and nothing else.
TEST(PasswordPolicy, NoColourRemovesExactlyTheColourSequences) {
  // Seven characters, no capital, no digit and a space, which is not special: four rules fail, so
  // the colour sequences occur more than once.
  const std::string coloured = reportOnTerminal(true, "abc def", kExportPolicy);
  // Without this check, a report that never had colour would satisfy the comparison below.
  ASSERT_NE(coloured.find("\x1b[31m"), std::string::npos);
  std::string stripped = coloured;
  for (const std::string sequence : {"\x1b[31m", "\x1b[0m"}) {
    for (auto at = stripped.find(sequence); at != std::string::npos; at = stripped.find(sequence)) {
      stripped.erase(at, sequence.size());
    }
  }
  EXPECT_EQ(reportOnTerminal(false, "abc def", kExportPolicy), stripped);
  EXPECT_EQ(stripped.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kiv::store
