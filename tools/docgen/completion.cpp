/*
 * Generates a bash completion script from the command tree. bashCompletion walks the tree once and
 * turns the nodes into small shell functions, each a case statement that leaves its answer in
 * REPLY; the fixed text in kDriver follows and calls them by name. The table functions share one
 * layout and differ in the callback that picks the words. Function names passed to them therefore
 * have to match those used in kDriver, and a word must contain no blank, since the script splits
 * the lists at blanks.
 */
#include "docgen/completion.hpp"

#include <fmt/format.h>

#include <functional>

#include "cli/help.hpp"
#include "docgen/tree.hpp"

namespace kiv::docgen {
namespace {

// Case patterns and word lists are single-quoted: names never need more, and a
// stray character in a name can then not become shell syntax.
std::string quoted(const std::string& text) {
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// An empty list gives an empty string, and there is no blank at either end; the driver adds the
// blanks around REPLY when it looks for a whole word.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The lists nest: a spelling in files is also in valued, and one in valued is also in all. The
// driver relies on this, as it looks for a file flag only after finding it among the valued ones.
struct FlagWords {
  std::vector<std::string> all;     // every spelling: --name and -n
  std::vector<std::string> valued;  // the spellings that take the next word as value
  std::vector<std::string> files;   // valued spellings whose value is a file
};

// The values a flag's usage text offers as its last words, "(AES_CFB | AES_CBC)";
// empty when it offers none.
std::vector<std::string> choices(const std::string& usage) {
  std::vector<std::string> values;
  if (usage.empty() || usage.back() != ')') return values;
  const auto open = usage.rfind('(');
  if (open == std::string::npos) return values;
  // Takes what lies between the last "(" and the closing ")". For "mode (A | B)", 12 characters
  // with "(" at 5, this is substr(6, 5), "A | B". The loop finds the bar at 1, stores "A", goes on
  // at 4 and stores "B".
  const std::string list = usage.substr(open + 1, usage.size() - open - 2);
  for (std::size_t start = 0;;) {
    const auto bar = list.find(" | ", start);
    std::string value = list.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // One unsuitable word rejects the whole list, because the brackets then hold prose: "(default
    // 5 minutes)" has blanks inside its only value. Empty brackets end here too.
    if (value.empty() || value.find_first_of(" \t()|'") != std::string::npos) return {};
    values.push_back(std::move(value));
    if (bar == std::string::npos) break;
    start = bar + 3;
  }
  // A single word in brackets, such as "(optional)", is a remark and not a choice, so at least two
  // values are needed.
  return values.size() >= 2 ? values : std::vector<std::string>{};
}

// Each spelling of a flag for a command: "--name" and "-n".
std::vector<std::string> spellingsOf(const cli::FlagSpec& flag) {
  std::vector<std::string> spellings{"--" + flag.name};
  // A shorthand of 0 means that the flag has none; without the test a NUL character would end up
  // in the script.
  if (flag.shorthand != 0) spellings.push_back(std::string("-") + flag.shorthand);
  return spellings;
}

FlagWords flagWords(const cli::Command& command) {
  FlagWords words;
  for (const auto& flag : cli::effectiveFlags(command)) {
    // Deprecated flags enter none of the three lists, so the script does not offer them.
    if (flag.deprecated) continue;
    for (const auto& spelling : spellingsOf(flag)) {
      words.all.push_back(spelling);
      // A boolean flag does not take the next word. Listed as valued, it would make the driver
      // skip a subcommand that follows it.
      if (flag.isBool) continue;
      words.valued.push_back(spelling);
      // The default value decides: a flag whose default begins with "/" is treated as naming a
      // file.
      if (flag.defaultValue.starts_with('/')) words.files.push_back(spelling);
    }
  }
  return words;
}

// One shell function that maps a command path to a word list.
std::string table(const std::string& name, const std::string& comment, const std::vector<Node>& nodes,
                  const std::function<std::vector<std::string>(const cli::Command&)>& words) {
  std::string out = fmt::format("# {}\n{}() {{\n  case $1 in\n", comment, name);
  for (const auto& node : nodes) {
    auto list = words(*node.command);
    // A command without words needs no entry, because the closing *) branch gives the same empty
    // answer. That branch also clears REPLY, which would otherwise keep the answer of the previous
    // call.
    if (list.empty()) continue;
    // The quotes make the path a literal pattern, blanks included. They also give the root, whose
    // path is empty, a valid pattern: ''.
    out += fmt::format("    {}) REPLY={} ;;\n", quoted(node.path), quoted(join(list)));
  }
  return out + "    *) REPLY= ;;\n  esac\n}\n\n";
}

// One shell function that maps "<command path>|<flag spelling>" to a word list.
std::string flagTable(const std::string& name, const std::string& comment, const std::vector<Node>& nodes,
                      const std::function<std::vector<std::string>(const cli::FlagSpec&)>& words) {
  std::string out = fmt::format("# {}\n{}() {{\n  case \"$1|$2\" in\n", comment, name);
  for (const auto& node : nodes) {
    for (const auto& flag : cli::effectiveFlags(*node.command)) {
      auto list = words(flag);
      if (flag.deprecated || list.empty()) continue;
      for (const auto& spelling : spellingsOf(flag)) {
        // Inside the quotes the bar is an ordinary character and does not separate patterns. For
        // the path "a b" and the flag --name the pattern is 'a b|--name', matching the "$1|$2"
        // that the case statement tests.
        out += fmt::format("    {}) REPLY={} ;;\n", quoted(node.path + "|" + spelling), quoted(join(list)));
      }
    }
  }
  return out + "    *) REPLY= ;;\n  esac\n}\n\n";
}

// Fixed shell text; what depends on the commands comes from the generated functions. REPLY is
// declared local in _kiv, and since bash looks up variables through the callers, the functions set
// that local variable and not one in the user's shell. An empty path stands for the root command,
// so the walk needs no special case at its start.
constexpr const char* kDriver = R"(# Completes the word under the cursor from COMP_WORDS and COMP_CWORD.
_kiv() {
  local cur=${COMP_WORDS[COMP_CWORD]} path= topic= used=" " word flag offer REPLY i
  COMPREPLY=()

  # Walk the words before the cursor: a subcommand name descends, a flag that
  # takes a value skips it. bash splits "--flag=value" and "host:port" into
  # separate words at "=" and ":"; such a separator and the word after it
  # belong to the previous word.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --) return 0 ;;
      = | :) ((i + 1 < COMP_CWORD)) && ((i++)) ;;
      -*)
        # No flag may be given twice: neither spelling of a given one is offered again.
        _kiv_spellings "$path" "$word"
        used+="$word $REPLY "
        _kiv_valued "$path"
        if [[ " $REPLY " == *" $word "* && ${COMP_WORDS[i + 1]} != "=" ]] && ((i + 1 < COMP_CWORD)); then
          ((i++))
        fi
        ;;
      *)
        if [[ $path == help ]]; then
          _kiv_subcommands "$topic"
          [[ " $REPLY " == *" $word "* ]] && topic=${topic:+$topic }$word
        else
          _kiv_subcommands "$path"
          [[ " $REPLY " == *" $word "* ]] && path=${path:+$path }$word
        fi
        ;;
    esac
  done

  # The value of a flag: "--flag value", "--flag=value" or "--flag=".
  flag=
  if [[ $cur == "=" ]]; then
    flag=${COMP_WORDS[COMP_CWORD - 1]}
    cur=
  elif ((COMP_CWORD >= 2)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == "=" ]]; then
    flag=${COMP_WORDS[COMP_CWORD - 2]}
  elif ((COMP_CWORD >= 1)); then
    flag=${COMP_WORDS[COMP_CWORD - 1]}
    [[ $flag == -* ]] || flag=
  fi
  if [[ -n $flag ]]; then
    _kiv_valued "$path"
    if [[ " $REPLY " == *" $flag "* ]]; then
      _kiv_files "$path"
      if [[ " $REPLY " == *" $flag "* ]]; then
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
        return 0
      fi
      _kiv_choices "$path" "$flag"
      COMPREPLY=($(compgen -W "$REPLY" -- "$cur"))
      return 0
    fi
  fi

  if [[ $cur == -* ]]; then
    _kiv_flags "$path"
    offer=
    for word in $REPLY; do
      [[ $used == *" $word "* ]] || offer+="$word "
    done
    REPLY=$offer
  elif [[ $path == help ]]; then
    _kiv_subcommands "$topic"
  else
    _kiv_subcommands "$path"
  fi
  COMPREPLY=($(compgen -W "$REPLY" -- "$cur"))
}

complete -F _kiv kiv
)";

}  // namespace

std::string bashCompletion(const cli::Command& root) {
  // All the functions are built from this one list, so they agree on the command paths they use as
  // keys.
  auto nodes = walk(root);
  std::string out = fmt::format(
      "# bash completion for {0}                                  -*- shell-script -*-\n"
      "# Made by kiv-docgen from the command tree of {0} {1}; change the commands, not this file.\n\n",
      root.name(), root.version);
  out += table("_kiv_subcommands", "The subcommands below a command path (\"\" is kiv itself).", nodes,
               [](const cli::Command& command) {
                 std::vector<std::string> names;
                 for (const auto* child : sortedChildren(command)) names.push_back(child->name());
                 return names;
               });
  out += table("_kiv_flags", "Every flag a command accepts.", nodes,
               [](const cli::Command& command) { return flagWords(command).all; });
  out += table("_kiv_valued", "The flags that take a value.", nodes,
               [](const cli::Command& command) { return flagWords(command).valued; });
  out += table("_kiv_files", "The flags whose value names a file.", nodes,
               [](const cli::Command& command) { return flagWords(command).files; });
  // A flag with a single spelling gets no entry. The driver adds the typed word to its used list
  // itself, so that flag is still not offered twice.
  out += flagTable("_kiv_spellings", "The other spellings of a flag.", nodes, [](const cli::FlagSpec& flag) {
    std::vector<std::string> spellings = spellingsOf(flag);
    return spellings.size() > 1 ? spellings : std::vector<std::string>{};
  });
  // Boolean flags are left out even if their usage text ends in a bracketed list, since no value
  // is completed for them.
  out += flagTable("_kiv_choices", "The values a flag offers.", nodes,
                   [](const cli::FlagSpec& flag) { return flag.isBool ? std::vector<std::string>{} : choices(flag.usage); });
  return out + kDriver;
}

}  // namespace kiv::docgen
