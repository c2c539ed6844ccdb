#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace kiv {

// Text whose bytes a peer chose: a reply's body and status phrase, what a
// parser read from them, anything made from those. It does not turn into a
// std::string by itself, so that it reaches one of the tool's messages only
// through its formatter, which keeps it on one line: its line feeds show as
// "\n" (as the terminal's sink shows every other control character), so it
// cannot add lines of its own, such as a forged success line, below the
// message it is part of. Text without a line feed prints byte for byte.
class PeerText {
 public:
  PeerText() = default;
  explicit PeerText(std::string text) : text_(std::move(text)) {}
  explicit PeerText(std::string_view text) : text_(text) {}
  explicit PeerText(const char* text) : text_(text) {}

  // The bytes as the peer sent them: for parsing, comparing, logging as a
  // value of its own and requests back to the peer, never for a message.
  const std::string& bytes() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  void append(const char* data, std::size_t count) { text_.append(data, count); }

  bool operator==(const PeerText&) const = default;
  bool operator==(std::string_view other) const { return text_ == other; }

 private:
  std::string text_;
};

// The text as it is set into a message: line feeds as "\n".
std::string onOneLine(const PeerText& text);

}  // namespace kiv

template <>
struct fmt::formatter<kiv::PeerText> : fmt::formatter<std::string_view> {
  auto format(const kiv::PeerText& text, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(kiv::onOneLine(text), context);
  }
};
