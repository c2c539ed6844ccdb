#pragma once

#include <streambuf>
#include <string>

namespace kiv::cli {

// The one way out to standard output and standard error. Texts that reach
// them come from peers, archives and files as well as from this tool, and a
// control sequence among them (a retitled window, a cleared screen, a forged
// line in colour) must not act on the terminal: every byte passes this
// buffer, which shows control characters, C1 controls and bytes that are no
// UTF-8 as the escapes the tables use (\x1b, \a, \u009b, \xff). Line feeds
// and tabs are the tool's own layout and pass, as do the tool's own two
// colour sequences (red, reset) and all printable text, so ordinary output
// is byte for byte what was written.
class EscapingStreamBuf : public std::streambuf {
 public:
  explicit EscapingStreamBuf(std::streambuf* target) : target_(target) {}
  ~EscapingStreamBuf() override;
  EscapingStreamBuf(const EscapingStreamBuf&) = delete;
  EscapingStreamBuf& operator=(const EscapingStreamBuf&) = delete;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  void put(unsigned char byte);
  void emit(const std::string& text);
  void dropPending();

  std::streambuf* target_;
  std::string escape_;   // the start of what may be one of the tool's own sequences
  std::string pending_;  // the start of a UTF-8 sequence
  int missing_ = 0;      // its continuation bytes still to come
  bool failed_ = false;
};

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
