#include "cli/console.hpp"

#include <istream>
#include <ostream>

namespace kiv {
namespace {
std::string trimChars(std::string text, char c) {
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
  return trimChars(trimChars(std::move(line), '\n'), ' ');
}

}  // namespace kiv
