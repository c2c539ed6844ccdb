#pragma once

#include <functional>
#include <iosfwd>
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

// Nothing when the password passes every rule of the list; otherwise the
// report of every rule (failed ones in red, unless NO_COLOR is set and not
// empty) and how to override the policy.
std::optional<std::string> passwordPolicyReport(std::string_view pwDesc, std::string_view password,
                                                const std::vector<ValidateType>& validatePolicyList);

// True when the password passes every rule of the list. Otherwise writes the
// report to `out` and returns false.
bool ValidatePasswordByPolicy(std::string_view pwDesc, std::string_view password,
                              const std::vector<ValidateType>& validatePolicyList, std::ostream& out);

}  // namespace kiv::store
