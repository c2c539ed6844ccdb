/*
 * Turns messages into bytes and back. PayloadWriter gathers fields, its frame() adds the type, and
 * encodeFrame puts the header in front; at the other end decodeFrame checks the header and
 * PayloadReader takes the fields off again. Fields carry no tag of their kind, so the reader must
 * ask for them in the order they were written, and finish with end() to notice leftovers.
 */
#include "privsep/frame.hpp"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace kiv::privsep {
namespace {

// Lowest byte first, whatever the host's own order: 258 goes out as 2, 1, 0, 0.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t getU32(std::span<const std::uint8_t> in) {
  std::uint32_t value = 0;
  // Starts at the highest byte, the last one: 2, 1, 0, 0 gives 0, 0, 1 and then 1 * 256 + 2 = 258.
  // The caller makes sure that four bytes are there.
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

bool knownType(std::uint32_t value) {
  // MessageType has a fixed underlying type, so casting any 32-bit value is defined, even one that
  // names no message.
  switch (static_cast<MessageType>(value)) {
    case MessageType::LogLine:
    case MessageType::DescriptorWanted:
    case MessageType::Outcome:
    case MessageType::TextPiece:
    case MessageType::TrustWanted:
    case MessageType::TrustRecord:
    case MessageType::ImportedFile:
    case MessageType::TrustGiven:
    case MessageType::TrustRecorded:
    case MessageType::DescriptorGiven:
    case MessageType::DescriptorRefused:
      return true;
  }
  return false;
}

PayloadWriter& PayloadWriter::u32(std::uint32_t value) {
  // Once set, the flag makes later fields be skipped as well, even small ones that would fit, so a
  // payload never has a gap; the error comes out only in frame().
  if (bytes_.size() + 4 > kMaxPayloadBytes) tooLong_ = true;
  if (!tooLong_) putU32(bytes_, value);
  return *this;
}

PayloadWriter& PayloadWriter::text(std::string_view value) {
  // The first test keeps the sum in the second from wrapping, and ensures that the size fits the
  // 32-bit prefix.
  if (value.size() > kMaxPayloadBytes || bytes_.size() + 4 + value.size() > kMaxPayloadBytes) tooLong_ = true;
  if (!tooLong_) {
    putU32(bytes_, static_cast<std::uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }
  return *this;
}

Result<Frame> PayloadWriter::frame(MessageType type) {
  if (tooLong_)
    return fail(fmt::format("a message to the other process is larger than {} bytes", kMaxFrameBytes));
  return Frame{type, std::exchange(bytes_, {})};
}

Result<std::uint32_t> PayloadReader::u32() {
  if (rest_.size() < 4) return fail("a message ends inside a number");
  std::uint32_t value = getU32(rest_.first(4));
  rest_ = rest_.subspan(4);
  return value;
}

Result<std::string> PayloadReader::text() {
  auto length = u32();
  if (!length) return fail("a message ends inside a text's length");
  // Checked before the string is built, so a huge announced length allocates nothing. The length
  // itself is already consumed by then, so the read cannot be repeated after a failure.
  if (*length > rest_.size()) return fail("a message ends inside a text");
  std::string value(reinterpret_cast<const char*>(rest_.data()), *length);
  rest_ = rest_.subspan(*length);
  return value;
}

Status PayloadReader::end() const {
  if (!rest_.empty()) return fail(fmt::format("a message has {} bytes past its last field", rest_.size()));
  return {};
}

// Sets no limit on the size itself; Channel::send compares the result with kMaxFrameBytes.
std::vector<std::uint8_t> encodeFrame(const Frame& frame) {
  std::vector<std::uint8_t> out;
  out.reserve(kFrameHeaderBytes + frame.payload.size());
  putU32(out, static_cast<std::uint32_t>(frame.type));
  putU32(out, static_cast<std::uint32_t>(frame.payload.size()));
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

Result<Frame> decodeFrame(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kFrameHeaderBytes)
    return fail(fmt::format("a message of {} bytes is shorter than its header", datagram.size()));
  if (datagram.size() > kMaxFrameBytes)
    return fail(fmt::format("a message is larger than {} bytes", kMaxFrameBytes));
  const std::uint32_t type = getU32(datagram.first(4));
  const std::uint32_t length = getU32(datagram.subspan(4, 4));
  // The subtraction cannot wrap, as shorter datagrams were refused above. A datagram of 20 bytes
  // has to announce exactly 12.
  if (length != datagram.size() - kFrameHeaderBytes)
    return fail(fmt::format("a message announces {} bytes and carries {}", length,
                            datagram.size() - kFrameHeaderBytes));
  if (!knownType(type)) return fail(fmt::format("a message of unknown type {}", type));
  auto payload = datagram.subspan(kFrameHeaderBytes);
  return Frame{static_cast<MessageType>(type), {payload.begin(), payload.end()}};
}

}  // namespace kiv::privsep
