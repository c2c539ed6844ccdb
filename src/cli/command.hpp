#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run.hpp"
#include "util/error.hpp"

namespace kiv::cli {

struct FlagSpec {
  std::string name;
  char shorthand = 0;  // 0: long form only
  bool isBool = false;
  std::string defaultValue;  // "false" for boolean flags unless given
  std::string usage;
  bool deprecated = false;
};

// What an action or hook receives: the parsed flags, the positional words and
// the run it belongs to (its console, mode and failure sink).
class Invocation {
 public:
  Invocation(std::map<std::string, std::string> flags, std::vector<std::string> args, const Run& run)
      : flags_(std::move(flags)), args_(std::move(args)), run_(run) {}

  // The value of a flag (its default when not given); empty for an unknown name.
  std::string flag(std::string_view name) const {
    auto it = flags_.find(std::string(name));
    return it == flags_.end() ? std::string() : it->second;
  }
  bool boolFlag(std::string_view name) const { return flag(name) == "true"; }
  const std::vector<std::string>& args() const { return args_; }
  // Standard output: the tables, or the JSON document under OutputMode::Json.
  std::ostream& out() const { return run_.console.out; }
  std::ostream& err() const { return run_.console.err; }
  std::istream& in() const { return run_.console.in; }
  // Where text for a person goes: standard output, or standard error when
  // standard output carries a document.
  std::ostream& personal() const { return run_.mode.json() ? err() : out(); }
  const RunMode& mode() const { return run_.mode; }
  FailureSink& failures() const { return run_.failures; }
  const Run& run() const { return run_; }

 private:
  std::map<std::string, std::string> flags_;
  std::vector<std::string> args_;
  Run run_;
};

using Action = std::function<Status(const Invocation&)>;

// One node of the command tree. A command without an action shows its usage.
struct Command {
  std::string use;        // "args <subcommand>": the name is the first word
  std::string shortHelp;
  std::string longHelp;
  std::string version;    // root only: enables the version flag
  std::vector<FlagSpec> flags;
  Action action;
  Action persistentPreRun;   // runs before the action of this command or any below it
  Action persistentPostRun;  // runs after it
  std::vector<std::unique_ptr<Command>> children;
  Command* parent = nullptr;

  std::string name() const {
    auto space = use.find(' ');
    return space == std::string::npos ? use : use.substr(0, space);
  }
  Command& add(std::unique_ptr<Command> child) {
    child->parent = this;
    children.push_back(std::move(child));
    return *children.back();
  }
};

}  // namespace kiv::cli
