#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace kiv::cli {

// The tool's own colours: the failed rules of a password policy report.
enum class Colour { Red, Reset };

// The one way out to standard output and standard error. Texts that reach
// them come from peers, archives and files as well as from this tool, and a
// control sequence among them (a retitled window, a cleared screen, a forged
// line in colour) must not act on the terminal: every byte passes this
// buffer, which shows control characters, C1 controls and bytes that are no
// UTF-8 as the escapes the tables use (\x1b, \a, \u009b, \xff). Line feeds
// and tabs are the tool's own layout and pass, as does all printable text, so
// ordinary output is byte for byte what was written. No text, the tool's own
// included, can colour the terminal: colour goes out of band (`red` and
// `resetColour` below).
class EscapingStreamBuf : public std::streambuf {
 public:
  explicit EscapingStreamBuf(std::streambuf* target) : target_(target) {}
  ~EscapingStreamBuf() override;
  EscapingStreamBuf(const EscapingStreamBuf&) = delete;
  EscapingStreamBuf& operator=(const EscapingStreamBuf&) = delete;

  // Writes the colour's sequence to the target as it is, after everything
  // written before it. False when the target failed.
  bool writeColour(Colour colour);

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  void put(unsigned char byte);
  void emit(std::string_view text);
  void dropPending();

  std::streambuf* target_;
  std::string pending_;  // the start of a UTF-8 sequence
  int missing_ = 0;      // its continuation bytes still to come
  bool failed_ = false;
};

// The tool's own colour, the only way a colour sequence reaches a terminal:
// `out << cli::red << text << cli::resetColour`. On an escaping sink the
// sequence passes out of band, in order with the text around it; on any
// other stream (a text being built) it is written as it is, and shows as an
// escape should that text reach a sink later. Whether to colour at all is
// the run's (cli::RunMode::colour).
std::ostream& red(std::ostream& out);
std::ostream& resetColour(std::ostream& out);

// For the life of the object, std::cout and std::cerr write through an
// EscapingStreamBuf each; the entry point holds one for the whole run.
class TerminalSinks {
 public:
  TerminalSinks();
  ~TerminalSinks();
  TerminalSinks(const TerminalSinks&) = delete;
  TerminalSinks& operator=(const TerminalSinks&) = delete;

 private:
  std::streambuf* outTarget_;
  std::streambuf* errTarget_;
  EscapingStreamBuf out_;
  EscapingStreamBuf err_;
};

}  // namespace kiv::cli
