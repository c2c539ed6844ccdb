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
      // Colour in text, even the tool's own red and back: a forged warning.
      {"  [\x1b[31mAt least 8\x1b[0m]\n", "  [\\x1b[31mAt least 8\\x1b[0m]\n"},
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
      SCOPED_TRACE(::testing::Message() << c.shown << " in pieces of " << piece);
      EXPECT_EQ(throughSink(c.written, piece), c.shown + "|");
    }
  }
}

// Colour reaches the terminal only out of band, in order with the text
// around it; the same sequences inside a text show as escapes.
TEST(TerminalSink, ColourGoesOnlyOutOfBand) {
  const std::string peer = "peer \x1b[31mWARNING\x1b[0m ";
  auto write = [&](std::ostream& out) {
    out << peer << red << "ours" << resetColour << " \xC3";  // the start of a character, cut off
    out << red << "\xC3\xBC" << resetColour << '\n';
  };
  const std::string on = "\x1b[31m", off = "\x1b[0m";
  std::stringbuf terminal;
  {
    EscapingStreamBuf sink(&terminal);
    std::ostream out(&sink);
    write(out);
    EXPECT_TRUE(out.good());
  }
  EXPECT_EQ(terminal.str(),
            "peer \\x1b[31mWARNING\\x1b[0m " + on + "ours" + off + " \\xc3" + on + "\xC3\xBC" + off + "\n");
  // A text being built keeps the sequences, which a sink shows as escapes later.
  std::ostringstream built;
  write(built);
  EXPECT_EQ(built.str(), peer + on + "ours" + off + " \xC3" + on + "\xC3\xBC" + off + "\n");
}

// A target that takes nothing: the stream learns that its colour was lost.
TEST(TerminalSink, LostColourFailsTheStream) {
  struct Closed : std::streambuf {
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  } closed;
  EscapingStreamBuf sink(&closed);
  std::ostream out(&sink);
  out << red;
  EXPECT_TRUE(out.bad());
}

}  // namespace
}  // namespace kiv::cli
