#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::store {

enum ValidateType : int {
  kMinLength = 0,
  kUppercase = 1,
  kLowercase = 2,
  kDigit = 3,
  kSpecial = 4,
  kMaxLength = 5,
};

struct ValidateItem {
  std::string Detail;
  std::function<bool(std::string_view)> Validate;
};

const std::map<ValidateType, ValidateItem>& allValidationMap();

inline const std::vector<ValidateType> DefaultValidatePolicyList = {kMinLength, kUppercase, kLowercase,
                                                                    kDigit, kSpecial};

// How a password fared against one rule.
struct PolicyFinding {
  ValidateType rule;
  std::string_view detail;  // the rule's text, valid for the life of the program
  bool passed;
};

// Nothing when the password passes every rule of the list; otherwise every
// rule of the list in order with its result, for the report that shows them
// all (failed ones marked) and how to override the policy.
std::optional<std::vector<PolicyFinding>> passwordPolicyFindings(
    std::string_view password, const std::vector<ValidateType>& validatePolicyList);

}  // namespace kiv::store
