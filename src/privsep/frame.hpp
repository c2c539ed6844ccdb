#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

// The messages between the monitor (root) and its worker. A frame is a fixed
// header (type, payload length) and a payload of length-prefixed fields; it
// always fits in one datagram of the channel, and nothing is allocated for it
// before its length has been checked against kMaxFrameBytes.
namespace kiv::privsep {

inline constexpr std::size_t kFrameHeaderBytes = 8;
// Within the socket buffer an unprivileged process may have, large enough for
// a run's records; longer texts go in pieces.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{64} * 1024;
inline constexpr std::size_t kMaxPayloadBytes = kMaxFrameBytes - kFrameHeaderBytes;

enum class MessageType : std::uint32_t {
  // worker -> monitor
  LogLine = 1,           // one JSON line for the log file
  DescriptorWanted = 2,  // a descriptor the monitor opens for this command
  Outcome = 3,           // the action's result; the last frame of a worker
  TextPiece = 4,         // the start of a long text that the next LogLine, ImportedFile or Outcome ends
  TrustWanted = 5,       // root's records of accepted servers
  TrustRecord = 6,       // root accepted this fingerprint for this origin
  ImportedFile = 7,      // one configuration file read from an archive, for root to check and write
  // monitor -> worker
  DescriptorGiven = 16,    // the descriptor rides beside the frame
  DescriptorRefused = 17,  // the error the opening gave
  TrustGiven = 18,         // the records, or why they cannot be read
  TrustRecorded = 19,      // whether the record was written
};

// Whether `value` names a message type this build knows.
bool knownType(std::uint32_t value);

struct Frame {
  MessageType type{};
  std::vector<std::uint8_t> payload;
};

// Appends fields to a payload; fails (at encode) once the payload would pass
// kMaxPayloadBytes.
class PayloadWriter {
 public:
  PayloadWriter& u32(std::uint32_t value);
  PayloadWriter& text(std::string_view value);
  // Hands the payload over; the writer is empty afterwards.
  Result<Frame> frame(MessageType type);

 private:
  std::vector<std::uint8_t> bytes_;
  bool tooLong_ = false;
};

// Reads a payload's fields in order; every read checks the bytes left first.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> payload) : rest_(payload) {}
  Result<std::uint32_t> u32();
  Result<std::string> text();
  // Fails when bytes are left over: a frame is read whole or refused.
  Status end() const;

 private:
  std::span<const std::uint8_t> rest_;
};

// The bytes of one datagram for `frame`.
std::vector<std::uint8_t> encodeFrame(const Frame& frame);
// One datagram as received: the header's length must be exactly the payload
// that follows, within kMaxFrameBytes, and the type one this build knows.
Result<Frame> decodeFrame(std::span<const std::uint8_t> datagram);

}  // namespace kiv::privsep
