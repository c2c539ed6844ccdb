/*
 * Renders a command tree as one roff manual page by appending strings section by section.
 * manPage() flattens the tree once with walk() and hands the nodes to synopsis() and then to
 * commandSection(), while frame() and tail() add the fixed prose, most of tail() coming from the
 * section functions in man_text.cpp. Help texts and flag names go through text() or literal()
 * first, so that their characters are not read as markup. Each piece ends with a newline, because
 * the next one opens with a request and roff recognises requests only at the start of a line.
 */
#include "docgen/man_page.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "cli/help.hpp"
#include "docgen/man_text.hpp"
#include "docgen/tree.hpp"

namespace kiv::docgen {
namespace {

// Text for roff: backslashes escaped, and a line that would start with a
// control character made literal. Hyphens stay hyphens in prose.
std::string text(const std::string& raw) {
  std::string out;
  // Starts as true because callers such as commandSection() put the result at the start of an
  // output line. "\&" prints nothing, so it does no harm where the result lands in mid-line:
  // ".conf" becomes "\&.conf" and still reads ".conf".
  bool lineStart = true;
  for (char c : raw) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    // "\e" prints a backslash; a bare one would make roff take the next character as part of an
    // escape.
    out += c == '\\' ? std::string("\\e") : std::string(1, c);
    lineStart = c == '\n';
  }
  return out;
}

// A name typed on the command line: hyphens as minus signs so that copying
// from the rendered page gives ASCII hyphen-minus.
std::string literal(const std::string& raw) {
  std::string out;
  // text() has to run first: doing the hyphens first would let it turn the backslash of each "\-"
  // into "\e". The escapes it adds hold no hyphen, so this pass leaves them whole.
  for (char c : text(raw)) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// Flags in the order the usage text lists them.
std::vector<cli::FlagSpec> byName(std::vector<cli::FlagSpec> flags) {
  std::sort(flags.begin(), flags.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return flags;
}

// Builds one .TP entry, where the line after .TP is the tag and the rest the indented body. A
// shorthand of 0 means the flag has none, and a bool flag shows neither a value nor a default.
std::string flagItem(const cli::FlagSpec& flag, const std::vector<RequiredFlag>& required = {}) {
  std::string head = flag.shorthand != 0
                         ? fmt::format("\\fB\\-{}\\fR, \\fB\\-\\-{}\\fR", flag.shorthand, literal(flag.name))
                         : fmt::format("\\fB\\-\\-{}\\fR", literal(flag.name));
  if (!flag.isBool) head += " \\fIvalue\\fR";
  std::string body = text(oneLine(flag.usage));
  // Matches by name without dashes; the newline before .br is needed for roff to see the request.
  for (const auto& r : required) {
    if (r.name != flag.name) continue;
    body += r.environment.empty()
                ? std::string("\n.br\nRequired.")
                : fmt::format("\n.br\nRequired, or given by \\fB{}\\fR.", literal(r.environment));
  }
  if (!flag.isBool && !flag.defaultValue.empty()) {
    body += fmt::format("\n.br\nDefault: \\fB{}\\fR", literal(flag.defaultValue));
  }
  return fmt::format(".TP\n{}\n{}\n", head, body);
}

std::string synopsis(const std::vector<Node>& nodes, const std::string& rootName) {
  std::string out = ".SH SYNOPSIS\n";
  out += fmt::format(".B {}\n.RB [ \\-h | \\-\\-help ]\n.RB [ \\-v | \\-\\-version ]\n", literal(rootName));
  for (const auto& node : nodes) {
    if (!node.command->action) continue;
    std::string use = node.command->use;
    // Everything after the first space of the use string is the argument part; a use string
    // without a space has none, and the .I line is then left out.
    std::string rest = use.find(' ') == std::string::npos ? "" : use.substr(use.find(' ') + 1);
    out += fmt::format(".br\n.B {} {}\n", literal(rootName), literal(node.path));
    if (!rest.empty()) out += fmt::format(".I {}\n", text(rest));
    if (!node.command->flags.empty()) out += ".RI [ flags ]\n";
  }
  return out;
}

std::string commandSection(const Node& node, const std::string& rootName) {
  const cli::Command& command = *node.command;
  std::string out =
      fmt::format(".SS {} {}\n{}\n", literal(rootName), literal(node.path), text(oneLine(command.shortHelp)));
  if (!command.longHelp.empty()) {
    out += ".PP\n";
    // .br after each line keeps the line breaks of the long help, which roff would otherwise fill
    // into one paragraph.
    for (const auto& line : cli::descToLines(command.longHelp)) out += fmt::format("{}\n.br\n", text(line));
  }
  auto children = sortedChildren(command);
  if (!children.empty()) {
    std::vector<std::string> names;
    for (const auto* child : children) names.push_back("\\fB" + literal(child->name()) + "\\fR");
    out += ".PP\nSubcommands: " + fmt::format("{}", fmt::join(names, ", ")) + ".\n";
  }
  // The path, such as "args set", is the key into the table of required flags; a command without
  // an entry gets an empty list and no "Required" notes.
  const auto required = requiredFlags(node.path);
  for (const auto& flag : byName(command.flags)) {
    if (!flag.deprecated) out += flagItem(flag, required);
  }
  return out;
}

std::string upper(std::string name) {
  // std::toupper is undefined for negative values other than EOF, which a plain char can hold,
  // hence the cast to unsigned char.
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// What every run shares, written from the tool's own constants.
std::string frame(const std::string& rootName) {
  std::string out;
  out += ".SH DESCRIPTION\n";
  out += fmt::format(
      ".B {0}\nis the configuration tool of the appliance. It is run as root; each run carries out one "
      "command and exits. Before every command that has an action it loads the system file and the runtime "
      "file, and afterwards it writes the runtime file back; once \\fBconnect\\fR has completed the "
      "settings, it also restarts the service \\fBkiv.service\\fR. Questions, results and errors "
      "are printed on standard output; only the report of "
      "a command line that could not be run goes to standard error (with \\fBKIV_OUTPUT=json\\fR, "
      "standard output carries only the JSON document; see \\fBJSON OUTPUT\\fR). When standard error is a "
      "terminal, "
      "\\fBconnect\\fR and \\fBupgrade\\fR also write a short line there for each step as they go, and a run "
      "that waits for the lock of another says so with that run's process id.\n"
      ".PP\nSecret values in the configuration files are encrypted under the master key of the system file "
      "and are never printed or logged in clear.\n",
      literal(rootName));
  return out;
}

std::string tail(const std::string& rootName) {
  std::string out = questionsSection();
  out += jsonOutputSection();
  out += ".SH EXIT STATUS\n";
  out +=
      ".TP\n.B 0\nThe command ran. Commands other than \\fBexport\\fR and \\fBimport\\fR print their own "
      "failures and still end with status 0, unless \\fBKIV_STRICT_EXIT=1\\fR is set.\n";
  out += fmt::format(
      ".TP\n.B 1\nThe configuration files could not be prepared, the command line named no command or held "
      "a bad flag, loading or saving the configuration failed, or \\fBexport\\fR or \\fBimport\\fR failed.\n"
      ".PP\nWhen the log cannot be started, {} stops before any command with a non-zero status.\n",
      literal(rootName));
  // Has no heading of its own: it continues EXIT STATUS and refers to statuses 0 and 1 "as above",
  // so it must directly follow those entries.
  out += strictExitTable();
  out += environmentSection();
  out += filesSection();
  out += examplesSection();
  out += ".SH SEE ALSO\n.BR systemctl (1)\n";
  return out;
}

}  // namespace

std::string manPage(const cli::Command& root) {
  const std::string name = root.name();
  auto nodes = walk(root);
  // .nh stops roff from hyphenating words, which would put false hyphens into command names. The
  // NAME line keeps the "name \- description" form that whatis and apropos index.
  std::string out = fmt::format(
      ".\\\" Made by kiv-docgen from the command tree of {0} {1}; change the commands, not this file.\n"
      ".TH {2} 8 \"\" \"{0} {1}\" \"System Administration\"\n"
      ".nh\n"
      ".SH NAME\n{3} \\- {4}\n",
      name, root.version, upper(name), literal(name), text(oneLine(root.shortHelp)));
  out += synopsis(nodes, name);
  out += frame(name);

  out += ".SH OPTIONS\n";
  for (const auto& flag : byName(cli::effectiveFlags(root))) out += flagItem(flag);
  out +=
      ".PP\nEvery command also accepts \\fB\\-h\\fR, \\fB\\-\\-help\\fR and then shows its usage instead "
      "of running. A flag takes its value as the next word or after \\fB=\\fR.\n";

  out += ".SH COMMANDS\n";
  for (const auto& node : nodes) {
    // The root is recognised by address, which works because the nodes point into the tree passed
    // in; its flags already stand under OPTIONS.
    if (node.command != &root) out += commandSection(node, name);
  }
  return out + tail(name);
}

}  // namespace kiv::docgen
