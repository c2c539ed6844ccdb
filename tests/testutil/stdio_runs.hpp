#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// Runs of a program whose standard streams are not the plain pipes of
// runProgram: standard error on a pseudo-terminal, standard output a pipe
// that nobody reads.
namespace kiv::testing {

struct TerminalRun {
  int status = -1;        // exit status, or 128 + signal
  std::string out;        // standard output (a pipe)
  std::string terminal;   // what reached the terminal on standard error ("\r\n" line ends)
};

// Standard input at its end, standard output a pipe, standard error the slave of
// a fresh pseudo-terminal. `onTerminal` sees the terminal text so far each
// time more arrives (to act on a line while the program waits).
TerminalRun runWithTerminalStderr(const std::string& program, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env,
                                  const std::function<void(const std::string&)>& onTerminal = {});

struct ClosedOutputRun {
  int status = -1;
  std::string err;
};

// Standard output a pipe whose reading end is closed before the program
// starts, so that every write to it fails; standard input at its end.
ClosedOutputRun runWithClosedStdout(const std::string& program, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env);

}  // namespace kiv::testing
