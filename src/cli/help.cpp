#include "cli/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "cli/tabwriter.hpp"
#include "log/log.hpp"
#include "util/errno_error.hpp"
#include "util/goquote.hpp"
#include "util/text.hpp"

namespace kiv::cli {
namespace {

constexpr size_t kMinCommandNamePadding = 11;

const Command& rootOf(const Command& command) {
  const Command* current = &command;
  while (current->parent != nullptr) current = current->parent;
  return *current;
}

std::vector<const Command*> sortedChildren(const Command& command) {
  std::vector<const Command*> children;
  children.reserve(command.children.size());
  for (const auto& child : command.children) children.push_back(child.get());
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return children;
}

}  // namespace

std::vector<FlagSpec> effectiveFlags(const Command& command) {
  std::vector<FlagSpec> flags = command.flags;
  flags.push_back({"help", 'h', true, "false", "help for " + command.name()});
  if (command.parent == nullptr && !command.version.empty()) {
    flags.push_back({"version", 'v', true, "false", "version for " + command.name()});
  }
  return flags;
}

std::string cliFlagUsages(std::vector<FlagSpec> flags) {
  std::sort(flags.begin(), flags.end(), [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
  std::string text;
  for (const auto& flag : flags) {
    if (flag.deprecated) continue;
    std::string shorthand = flag.shorthand != 0 ? std::string(1, flag.shorthand) : std::string();
    std::string line = flag.shorthand != 0 ? fmt::format("  -{}, --{}", shorthand, flag.name)
                                           : fmt::format("   {}   --{}", shorthand, flag.name);
    std::string value = flag.isBool ? "=" + flag.defaultValue : "=" + goQuote(flag.defaultValue);
    line += flag.isBool ? "[" + value + "]" : value;
    text += line + "\t" + flag.usage + "\n";
  }
  return text;
}

std::string commandPath(const Command& command) {
  if (command.parent == nullptr) return command.name();
  return commandPath(*command.parent) + " " + command.name();
}

std::string useLine(const Command& command) {
  std::string line = command.parent == nullptr ? command.use : commandPath(*command.parent) + " " + command.use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::vector<std::string> descToLines(std::string_view text) {
  std::string trimmed(trim(text, "\n\t "));
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    auto end = trimmed.find('\n', start);
    lines.push_back(trimmed.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string cmdName(const Command& command, const Command& start) {
  std::string name = command.name();
  const Command* current = &command;
  while (current->parent != nullptr && current->parent->name() != start.name()) {
    current = current->parent;
    name = fmt::format("{} {}", current->name(), name);
  }
  return name;
}

std::string rpad(std::string_view text, size_t width) {
  std::string padded(text);
  if (padded.size() < width) padded.append(width - padded.size(), ' ');
  return padded;
}

std::string usageText(const Command& command) {
  const Command& root = rootOf(command);
  std::string text;
  auto section = [&text](std::string_view heading) {
    if (!text.empty()) text += "\n";
    text += heading;
    text += "\n";
  };

  section("NAME:");
  text += fmt::format("\t{} - {}\n", command.parent == nullptr ? command.name() : cmdName(command, root),
                      command.shortHelp);
  section("USAGE:");
  text += "\t" + useLine(command) + "\n";
  if (command.parent == nullptr) {
    section("VERSION:");
    text += "\t" + command.version + "\n";
  }
  if (!command.children.empty()) {
    section("COMMANDS:");
    size_t padding = kMinCommandNamePadding;
    for (const auto& child : command.children) padding = std::max(padding, child->name().size());
    for (const Command* child : sortedChildren(command)) {
      text += "\t" + rpad(child->name(), padding) + "\t" + child->shortHelp + "\n";
    }
  }
  if (!command.longHelp.empty()) {
    section("DESCRIPTION:");
    for (const auto& line : descToLines(command.longHelp)) text += "\t" + line + "\n";
  }
  // No command declares persistent flags, so every flag a command shows is its own.
  section("OPTIONS:");
  text += cliFlagUsages(effectiveFlags(command));
  text += "\n";

  TabWriter writer(0, 8, 1);
  writer.write(text);
  return writer.flush();
}

void usageFunc(const Command& command, std::ostream& out) {
  const std::string text = usageText(command);
  errno = 0;
  out << text << std::flush;
  if (out) return;
  // A closed output is not the command's failure: it goes on as if the usage had been shown.
  const int err = errno;
  log::error("Failed to flush tab", {{"error", err != 0 ? errnoError("write usage text", err)
                                                        : Error("write usage text: output failed")}});
}

}  // namespace kiv::cli
