#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
// the console it talks to.
class Invocation {
 public:
  Invocation(std::map<std::string, std::string> flags, std::vector<std::string> args, std::ostream& out,
             std::istream& in)
      : flags_(std::move(flags)), args_(std::move(args)), out_(out), in_(in) {}

  // The value of a flag (its default when not given); empty for an unknown name.
  std::string flag(std::string_view name) const {
    auto it = flags_.find(std::string(name));
    return it == flags_.end() ? std::string() : it->second;
  }
  bool boolFlag(std::string_view name) const { return flag(name) == "true"; }
  const std::vector<std::string>& args() const { return args_; }
  std::ostream& out() const { return out_; }
  std::istream& in() const { return in_; }

 private:
  std::map<std::string, std::string> flags_;
  std::vector<std::string> args_;
  std::ostream& out_;
  std::istream& in_;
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
