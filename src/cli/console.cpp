#include "cli/console.hpp"

#include <unistd.h>

#include <iostream>

#include "util/goquote.hpp"
#include "util/text.hpp"

namespace kiv {
std::string GetStringFromStdin(std::string_view msg, std::istream& in, std::ostream& out) {
  out << msg << std::flush;
  std::string line;
  std::getline(in, line);
  // The line break is not part of the line; only spaces are the operator's to trim.
  return std::string(trim(line, " "));
}

bool askConsent(std::string_view question, std::istream& in, std::ostream& out, std::optional<bool> preset) {
  if (!preset) return isConsent(GetStringFromStdin(question, in, out));
  out << question << std::flush;
  return *preset;
}

void showProgress(std::string_view line) {
  if (::isatty(STDERR_FILENO) != 1) return;
  std::cerr << escapeControls(line) << "\n" << std::flush;
}

}  // namespace kiv
