#include "cli/console.hpp"

#include <unistd.h>

#include <iostream>

#include "util/goquote.hpp"

namespace kiv {
namespace {
std::string trimChars(const std::string& text, char c) {
  auto first = text.find_first_not_of(c);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(c);
  return text.substr(first, last - first + 1);
}
}  // namespace

std::string GetStringFromStdin(std::string_view msg, std::istream& in, std::ostream& out) {
  out << msg << std::flush;
  std::string line;
  std::getline(in, line);
  return trimChars(trimChars(line, '\n'), ' ');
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
