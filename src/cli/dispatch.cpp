#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <istream>
#include <ostream>

#include "cli/flags.hpp"
#include "cli/help.hpp"
#include "util/text.hpp"

namespace kiv::cli {
namespace {

constexpr size_t kSuggestionDistance = 2;

bool isBoolFlag(const Command& command, std::string_view name, bool shorthand) {
  for (const auto& flag : effectiveFlags(command)) {
    if (!flag.isBool) continue;
    if (shorthand ? (flag.shorthand != 0 && name.size() == 1 && flag.shorthand == name[0]) : flag.name == name) {
      return true;
    }
  }
  return false;
}

// True when `arg` is a flag that takes the next word as its value.
bool takesNextWord(const Command& command, const std::string& arg) {
  if (arg.find('=') != std::string::npos) return false;
  if (arg.starts_with("--")) return !isBoolFlag(command, std::string_view(arg).substr(2), false);
  return arg.size() == 2 && arg[0] == '-' && !isBoolFlag(command, std::string_view(arg).substr(1), true);
}

// The words of `args` that are not flags or flag values.
std::vector<std::string> stripFlags(const std::vector<std::string>& args, const Command& command) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.starts_with("-") && takesNextWord(command, arg)) {
      if (args.size() - i <= 2) break;
      ++i;
      continue;
    }
    if (!arg.empty() && arg[0] != '-') words.push_back(arg);
  }
  return words;
}

// `args` without the first word equal to `word` that is not a flag value.
std::vector<std::string> withoutFirst(const std::vector<std::string>& args, const std::string& word,
                                      const Command& command) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.starts_with("-")) {
      if (takesNextWord(command, arg)) ++i;
      continue;
    }
    if (arg == word) {
      std::vector<std::string> rest(args.begin(), args.begin() + static_cast<long>(i));
      rest.insert(rest.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return rest;
    }
  }
  return args;
}

Command* childNamed(const Command& command, std::string_view name) {
  for (const auto& child : command.children) {
    if (child->name() == name) return child.get();
  }
  return nullptr;
}

struct Found {
  Command* command;
  std::vector<std::string> args;
};

Found find(Command& root, const std::vector<std::string>& args) {
  Command* current = &root;
  std::vector<std::string> rest = args;
  while (true) {
    auto words = stripFlags(rest, *current);
    if (words.empty()) break;
    Command* next = childNamed(*current, words.front());
    if (next == nullptr) break;
    rest = withoutFirst(rest, words.front(), *current);
    current = next;
  }
  return {current, rest};
}

size_t levenshtein(std::string_view aText, std::string_view bText) {
  const std::string a = toLowerAscii(aText);
  const std::string b = toLowerAscii(bText);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

const Action* nearestHook(const Command& command, Action Command::*hook) {
  for (const Command* current = &command; current != nullptr; current = current->parent) {
    if (current->*hook) return &(current->*hook);
  }
  return nullptr;
}

// The framework's own help command: usage of the command its words name.
std::unique_ptr<Command> newHelpCommand(Command& root) {
  auto help = std::make_unique<Command>();
  help->use = "help [command]";
  help->shortHelp = "Help about any command";
  help->longHelp = "Help provides help for any command in the application.\nSimply type " + root.name() +
                   " help [path to command] for full details.";
  help->action = [&root](const Invocation& invocation) -> Status {
    Found target = find(root, invocation.args());
    bool unknown = !stripFlags(target.args, *target.command).empty() && target.command->parent == nullptr &&
                   !target.command->children.empty();
    if (unknown) {
      std::string topics;
      for (const auto& word : invocation.args()) topics += (topics.empty() ? "`" : " `") + word + "`";
      invocation.personal() << "Unknown help topic [" << topics << "]\n";
      usageFunc(root, invocation.personal());
      return {};
    }
    usageFunc(*target.command, invocation.personal());
    return {};
  };
  return help;
}

// Usage is text for a person: under a JSON output it keeps off standard output.
std::ostream& usageStream(const Run& run) { return run.mode.json() ? run.console.err : run.console.out; }

Status report(const Command& command, const Error& error, const Run& run) {
  run.console.err << "Error: " << error.message() << "\n" << std::flush;
  usageFunc(command, usageStream(run));
  return fail(error);
}

void printVersion(const Command& command, const Run& run) {
  if (!run.mode.json()) {
    run.console.out << command.name() << " version " << command.version << "\n" << std::flush;
    return;
  }
  const nlohmann::ordered_json document = {{"name", command.name()}, {"version", command.version}};
  run.console.out << document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace) << "\n"
                  << std::flush;
}

}  // namespace

std::vector<std::string> suggestionsFor(const Command& command, const std::string& typed) {
  std::vector<const Command*> children;
  children.reserve(command.children.size());
  for (const auto& child : command.children) children.push_back(child.get());
  std::sort(children.begin(), children.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  std::vector<std::string> suggestions;
  for (const Command* child : children) {
    if (command.parent == nullptr && child->name() == "help") continue;
    if (levenshtein(typed, child->name()) <= kSuggestionDistance ||
        toLowerAscii(child->name()).starts_with(toLowerAscii(typed))) {
      suggestions.push_back(child->name());
    }
  }
  return suggestions;
}

void addHelpCommand(Command& root) {
  if (!root.children.empty() && childNamed(root, "help") == nullptr) root.add(newHelpCommand(root));
}

Status executeTree(Command& root, const std::vector<std::string>& args, const Run& run) {
  const Console& console = run.console;
  addHelpCommand(root);

  Found found = find(root, args);
  Command& command = *found.command;

  if (command.parent == nullptr && !command.children.empty()) {
    auto words = stripFlags(found.args, command);
    if (!words.empty()) {
      std::string message = fmt::format(R"(unknown command "{}" for "{}")", words.front(), commandPath(command));
      auto suggestions = suggestionsFor(command, words.front());
      if (!suggestions.empty()) {
        message += "\n\nDid you mean this?\n";
        for (const auto& name : suggestions) message += "\t" + name + "\n";
      }
      console.err << "Error: " << message << "\n"
                  << "Run '" << commandPath(command) << " --help' for usage.\n"
                  << std::flush;
      return fail(message, ErrorKind::Usage);
    }
  }

  auto parsed = parseFlags(effectiveFlags(command), found.args);
  if (!parsed) return report(command, parsed.error().withKind(ErrorKind::Usage), run);
  if (parsed->values["help"] == "true") {
    usageFunc(command, usageStream(run));
    return {};
  }
  if (command.parent == nullptr && !command.version.empty() && parsed->values["version"] == "true") {
    printVersion(command, run);
    return {};
  }
  if (!command.action) {
    usageFunc(command, usageStream(run));
    return {};
  }

  Invocation invocation(std::move(parsed->values), std::move(parsed->positional), run);
  auto runStep = [&](const Action* step) -> Status {
    if (step == nullptr) return {};
    auto result = (*step)(invocation);
    console.out.flush();
    if (!result && !result.error().isExitRequest()) return report(command, result.error(), run);
    return result;
  };
  if (auto pre = runStep(nearestHook(command, &Command::persistentPreRun)); !pre) return pre;
  if (auto ran = runStep(&command.action); !ran) return ran;
  return runStep(nearestHook(command, &Command::persistentPostRun));
}

}  // namespace kiv::cli
