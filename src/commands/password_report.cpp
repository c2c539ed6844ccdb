#include "commands/password_report.hpp"

#include <ostream>

#include <fmt/format.h>

#include "cli/terminal_sink.hpp"
#include "commands/output_mode.hpp"

namespace kiv {

void printPolicyReport(std::ostream& out, std::string_view what,
                       const std::vector<store::PolicyFinding>& findings, bool colour) {
  out << "The " << what << " does not meet criteria of the enforcing password policy:\n";
  for (const store::PolicyFinding& finding : findings) {
    if (finding.passed || !colour)
      out << "  [" << finding.detail << "]\n";
    else
      out << "  [" << cli::red << finding.detail << cli::resetColour << "]\n";
  }
  out << "\nIf you would like to turn off the password enforcement, please append argument '--force' to the "
         "command.\n\n"
      << std::flush;
}

ActionOutcome checkPasswordPolicy(const cli::Invocation& inv, std::string_view what,
                                  std::string_view password, const std::vector<store::ValidateType>& policy) {
  if (inv.boolFlag("force")) return {};
  auto findings = store::passwordPolicyFindings(password, policy);
  if (!findings) return {};
  printPolicyReport(consoleOut(inv), what, *findings, inv.mode().colour);
  return failedQuietly(ErrorKind::Usage,
                       fmt::format("The {} does not meet criteria of the enforcing password policy", what));
}

}  // namespace kiv
