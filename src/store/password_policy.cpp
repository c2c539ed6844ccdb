/*
 * Judges a password against a caller's list of rules. One table, built on first use, ties each
 * rule to its text and a predicate. passwordPolicyFindings looks up each listed rule there and
 * runs it, and returns the full list of results only when at least one rule failed.
 */
#include "store/password_policy.hpp"

#include <algorithm>

namespace kiv::store {
namespace {
// Bytes reach the predicate as unsigned char, so 0x80 and above arrive as 128 to 255, not as
// negative numbers. An empty password matches nothing and gives false.
template <typename Pred>
std::function<bool(std::string_view)> anyByte(Pred pred) {
  return [pred](std::string_view pw) {
    return std::any_of(pw.begin(), pw.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
}

// Only ASCII counts for the character classes; other bytes satisfy nothing.
bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// 33 to 126 leaves out space (32) and DEL (127).
bool isSpecial(unsigned char c) { return c >= 33 && c <= 126 && !isUpper(c) && !isLower(c) && !isDigit(c); }

}  // namespace

const std::map<ValidateType, ValidateItem>& allValidationMap() {
  // Built once and never changed, which keeps the string_view of Detail in each PolicyFinding
  // valid.
  static const std::map<ValidateType, ValidateItem> rules{
      {kMinLength, {"At least 8 characters in length", [](std::string_view pw) { return pw.size() >= 8; }}},
      {kUppercase, {"Minimum 1 uppercase character", anyByte(isUpper)}},
      {kLowercase, {"Minimum 1 lowercase character", anyByte(isLower)}},
      {kDigit, {"Minimum 1 numeric digit character", anyByte(isDigit)}},
      {kSpecial,
       {"Minimum 1 special character. Only visible ASCII characters, excluding space and non-printing "
        "control "
        "characters such as BEL, Nul,...",
        anyByte(isSpecial)}},
      {kMaxLength, {"At most 32 characters in length", [](std::string_view pw) { return pw.size() <= 32; }}},
  };
  return rules;
}

std::optional<std::vector<PolicyFinding>> passwordPolicyFindings(
    std::string_view password, const std::vector<ValidateType>& validatePolicyList) {
  std::vector<PolicyFinding> findings;
  findings.reserve(validatePolicyList.size());
  for (ValidateType rule : validatePolicyList) {
    // at() throws std::out_of_range for a value that has no entry in the table.
    const ValidateItem& item = allValidationMap().at(rule);
    findings.push_back({rule, item.Detail, item.Validate(password)});
  }
  // An empty list also ends here, since all_of is true for no elements.
  if (std::all_of(findings.begin(), findings.end(), [](const PolicyFinding& f) { return f.passed; }))
    return std::nullopt;
  return findings;
}

}  // namespace kiv::store
