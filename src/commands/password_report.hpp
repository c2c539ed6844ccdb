#pragma once

#include <iosfwd>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "commands/action_outcome.hpp"
#include "store/password_policy.hpp"

// The password policy, reported the same way by every command that enforces it.
namespace kiv {

// Every rule of `findings` for the password named `what`, the failed ones in
// the tool's own red when `colour`, and how to override the policy.
void printPolicyReport(std::ostream& out, std::string_view what,
                       const std::vector<store::PolicyFinding>& findings, bool colour);

// Unless --force: nothing when `password` passes every rule of `policy`.
// Otherwise the report goes where text for a person goes, and the failure
// (a usage fault) has nothing more to print.
ActionOutcome checkPasswordPolicy(const cli::Invocation& inv, std::string_view what,
                                  std::string_view password, const std::vector<store::ValidateType>& policy);

}  // namespace kiv
