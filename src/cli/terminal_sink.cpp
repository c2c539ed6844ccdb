#include "cli/terminal_sink.hpp"

#include <iostream>

#include "util/goquote.hpp"
#include "util/text.hpp"

namespace kiv::cli {
namespace {
// Bytes that pass as they are, one at a time: printable ASCII and the layout.
bool passesAsItIs(unsigned char byte) {
  return byte < 0x80 && (byte == '\n' || byte == '\t' || !isControlByte(byte));
}

std::string_view sequenceOf(Colour colour) { return colour == Colour::Red ? "\x1b[31m" : "\x1b[0m"; }

std::ostream& writeColour(std::ostream& out, Colour colour) {
  if (auto* sink = dynamic_cast<EscapingStreamBuf*>(out.rdbuf())) {
    if (!sink->writeColour(colour)) out.setstate(std::ios::badbit);
    return out;
  }
  return out << sequenceOf(colour);
}

// The length of the UTF-8 sequence a lead byte opens; 0 for a byte that
// cannot open one.
int sequenceLength(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return 2;
  if (byte >= 0xE0 && byte <= 0xEF) return 3;
  if (byte >= 0xF0 && byte <= 0xF4) return 4;
  return 0;
}
}  // namespace

EscapingStreamBuf::~EscapingStreamBuf() {
  dropPending();
  target_->pubsync();
}

void EscapingStreamBuf::emit(std::string_view text) {
  if (target_->sputn(text.data(), static_cast<std::streamsize>(text.size())) !=
      static_cast<std::streamsize>(text.size())) {
    failed_ = true;
  }
}

// An unfinished sequence is no UTF-8: each of its bytes shows as \xNN.
void EscapingStreamBuf::dropPending() {
  if (pending_.empty()) return;
  emit(escapeControls(pending_));
  pending_.clear();
  missing_ = 0;
}

bool EscapingStreamBuf::writeColour(Colour colour) {
  failed_ = false;
  dropPending();
  emit(sequenceOf(colour));
  return !failed_;
}

void EscapingStreamBuf::put(unsigned char byte) {
  if (missing_ > 0) {
    if ((byte & 0xC0) == 0x80) {
      pending_ += static_cast<char>(byte);
      if (--missing_ == 0) {
        // A whole sequence: printable runes pass, C1 controls and the like do not.
        emit(escapeControls(pending_));
        pending_.clear();
      }
      return;
    }
    dropPending();
  }
  if (passesAsItIs(byte)) {
    if (target_->sputc(static_cast<char>(byte)) == traits_type::eof()) failed_ = true;
    return;
  }
  if (int length = sequenceLength(byte); length > 0) {
    pending_.assign(1, static_cast<char>(byte));
    missing_ = length - 1;
    return;
  }
  emit(escapeControls(std::string(1, static_cast<char>(byte))));
}

EscapingStreamBuf::int_type EscapingStreamBuf::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  failed_ = false;
  put(static_cast<unsigned char>(traits_type::to_char_type(ch)));
  return failed_ ? traits_type::eof() : ch;
}

std::streamsize EscapingStreamBuf::xsputn(const char* text, std::streamsize count) {
  failed_ = false;
  std::streamsize done = 0;
  while (done < count && !failed_) {
    // Runs of plain text go out in one piece.
    std::streamsize run = 0;
    while (done + run < count && missing_ == 0 && passesAsItIs(static_cast<unsigned char>(text[done + run])))
      ++run;
    if (run > 0) {
      if (target_->sputn(text + done, run) != run) failed_ = true;
      done += run;
      continue;
    }
    put(static_cast<unsigned char>(text[done]));
    ++done;
  }
  return failed_ ? 0 : count;
}

int EscapingStreamBuf::sync() { return target_->pubsync(); }

std::ostream& red(std::ostream& out) { return writeColour(out, Colour::Red); }
std::ostream& resetColour(std::ostream& out) { return writeColour(out, Colour::Reset); }

TerminalSinks::TerminalSinks()
    : outTarget_(std::cout.rdbuf()), errTarget_(std::cerr.rdbuf()), out_(outTarget_), err_(errTarget_) {
  std::cout.rdbuf(&out_);
  std::cerr.rdbuf(&err_);
}

TerminalSinks::~TerminalSinks() {
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(outTarget_);
  std::cerr.rdbuf(errTarget_);
}

}  // namespace kiv::cli
