#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

#include "cli/terminal_sink.hpp"

// Whatever is written to standard output or standard error passes one
// escaping buffer: control sequences show as escapes, ordinary text is kept
// byte for byte, however the writes are split.
namespace kiv::cli {
namespace {

using namespace std::string_literals;

std::string throughSink(const std::string& text, std::size_t pieceSize) {
  std::stringbuf target;
  {
    EscapingStreamBuf sink(&target);
    std::ostream out(&sink);
    for (std::size_t at = 0; at < text.size(); at += pieceSize) out << text.substr(at, pieceSize);
    out.put('|');
    out << std::flush;
  }
  return target.str();
}

TEST(TerminalSink, EscapesControlsAndKeepsOrdinaryText) {
  struct Case {
    std::string written, shown;
  };
  const Case cases[] = {
      {"Successfully connected.\n\tnext line\n", "Successfully connected.\n\tnext line\n"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e, \xE2\x82\xAC 5, \xF0\x9F\x94\x91 key",
       "Gr\xC3\xBC\xC3\x9F"
       "e, \xE2\x82\xAC 5, \xF0\x9F\x94\x91 key"},
      // OSC title, erase screen, cursor home, colour: the forged success line.
      {"\x1b]2;title\x07\x1b[2J\x1b[H\x1b[32mok", "\\x1b]2;title\\a\\x1b[2J\\x1b[H\\x1b[32mok"},
      // The tool's own colour, red and back, and nothing else.
      {"  [\x1b[31mAt least 8\x1b[0m]\n", "  [\x1b[31mAt least 8\x1b[0m]\n"},
      {"\x1b[3\x1b[0;31m\x1b[0", "\\x1b[3\\x1b[0;31m\\x1b[0"},
      {"a\rb\bc\x7f\x00z"s, "a\\rb\\bc\\x7f\\x00z"},
      // C1 controls as UTF-8 (CSI, OSC) and as lone bytes.
      {"\xC2\x9B"
       "2J \xC2\x9D"
       "0;t",
       "\\u009b2J \\u009d0;t"},
      {"\x9b"
       "2J \xff \xC3",
       "\\x9b2J \\xff \\xc3"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.written.size() + 1}) {
      SCOPED_TRACE(testing::Message() << c.shown << " in pieces of " << piece);
      EXPECT_EQ(throughSink(c.written, piece), c.shown + "|");
    }
  }
}

}  // namespace
}  // namespace kiv::cli
