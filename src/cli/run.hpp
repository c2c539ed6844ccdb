#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

// What one run of the tool carries from where it starts to every step: the
// console, the mode the run was started in and where its failures are noted.
// The entry point makes them once; nothing below reads the environment for
// them again.
namespace kiv::cli {

enum class OutputMode {
  Text,  // tables and messages for a person, as the console has always shown them
  Json,  // one JSON document on standard output, text for a person on standard error
};

// How the run was asked to behave, as read once at its start.
struct RunMode {
  OutputMode output = OutputMode::Text;
  // A failure or refusal anywhere in the run decides the exit status.
  bool strictExit = false;
  // Whether the tool's own text may carry its colour (the failed rules of
  // the password policy).
  bool colour = true;
  // How long to wait for another run's lock; none: the tool's default.
  std::optional<std::chrono::seconds> lockTimeout;
  // The values the tool's other variables had at the start (secrets, pins,
  // assumed answers), so that the run finds them after they left the
  // environment.
  std::map<std::string, std::string, std::less<>> given;

  bool json() const { return output == OutputMode::Json; }
  // Either of the modes a script asks for; text for people gains reason lines there.
  bool scripted() const { return json() || strictExit; }
  // The value given for `name`; empty when it was not given.
  std::string_view value(std::string_view name) const {
    auto it = given.find(name);
    return it == given.end() ? std::string_view() : std::string_view(it->second);
  }
};

// The first failure noted in a run, which decides a strict exit status.
class FailureSink {
 public:
  void note(ErrorKind kind = ErrorKind::Other) {
    if (!kind_) kind_ = kind;
  }
  bool noted() const { return kind_.has_value(); }
  ErrorKind kind() const { return kind_.value_or(ErrorKind::Other); }
  // A line naming why the run failed went to standard error (a refused
  // question, a refused pin): the failure's report adds no second one.
  void noteReasonGiven() { reasonGiven_ = true; }
  bool reasonGiven() const { return reasonGiven_; }

 private:
  std::optional<ErrorKind> kind_;
  bool reasonGiven_ = false;
};

struct Console {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
};

// The three together, as the dispatch hands them to every step.
struct Run {
  Console console;
  const RunMode& mode;
  FailureSink& failures;
};

}  // namespace kiv::cli
