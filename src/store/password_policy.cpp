#include "store/password_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

namespace kiv::store {
namespace {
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
bool isSpecial(unsigned char c) { return c >= 33 && c <= 126 && !isUpper(c) && !isLower(c) && !isDigit(c); }

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// The common convention: any non-empty NO_COLOR asks for no colour sequences.
bool coloured() {
  const char* noColor = std::getenv("NO_COLOR");
  return noColor == nullptr || noColor[0] == '\0';
}
}  // namespace

const std::map<ValidateType, ValidateItem>& allValidationMap() {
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

std::optional<std::string> passwordPolicyReport(std::string_view pwDesc, std::string_view password,
                                                const std::vector<ValidateType>& validatePolicyList) {
  std::vector<bool> passed;
  passed.reserve(validatePolicyList.size());
  for (ValidateType rule : validatePolicyList)
    passed.push_back(allValidationMap().at(rule).Validate(password));
  if (std::all_of(passed.begin(), passed.end(), [](bool ok) { return ok; })) return std::nullopt;

  const bool colour = coloured();
  std::string report =
      fmt::format("The {} does not meet criteria of the enforcing password policy:\n", pwDesc);
  for (std::size_t i = 0; i < validatePolicyList.size(); ++i) {
    const std::string& detail = allValidationMap().at(validatePolicyList[i]).Detail;
    if (passed[i] || !colour)
      report += fmt::format("  [{}]\n", detail);
    else
      report += fmt::format("  [{}{}{}]\n", kRed, detail, kReset);
  }
  report +=
      "\nIf you would like to turn off the password enforcement, please append argument '--force' to the "
      "command.\n\n";
  return report;
}

bool ValidatePasswordByPolicy(std::string_view pwDesc, std::string_view password,
                              const std::vector<ValidateType>& validatePolicyList, std::ostream& out) {
  auto report = passwordPolicyReport(pwDesc, password, validatePolicyList);
  if (!report) return true;
  out << *report << std::flush;
  return false;
}

}  // namespace kiv::store
