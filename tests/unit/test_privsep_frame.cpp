/*
 * Checks the codec for frames and the socket channel that carries them. A PayloadWriter gathers
 * fields into a frame, encodeFrame turns it into bytes, decodeFrame checks and unpacks these, and
 * a PayloadReader takes the fields out in the order they were written. The channel tests send such
 * frames, with or without a descriptor, from one end of a pair to the other. Where the codec would
 * not produce what a test needs, the bytes are built by hand or put on the socket directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "privsep/channel.hpp"
#include "privsep/frame.hpp"

namespace kiv::privsep {
namespace {

// Builds the eight header bytes by hand, low byte first, so that the tests can announce types and
// lengths the encoder would not. For example, header(1, 10) gives 01 00 00 00 0a 00 00 00.
std::vector<std::uint8_t> header(std::uint32_t type, std::uint32_t length) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t value : {type, length}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  return out;
}

TEST(PrivsepFrame, FieldsRoundTripAndAReaderRefusesLeftoversAndShortFields) {
  // The text ends at the NUL inside the literal, so the reader below gets no trailing x.
  auto frame = PayloadWriter().u32(7).text("two\nlines\0x").text("").frame(MessageType::Outcome);
  ASSERT_TRUE(frame);
  auto decoded = decodeFrame(encodeFrame(*frame));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->type, MessageType::Outcome);
  PayloadReader reader(decoded->payload);
  EXPECT_EQ(*reader.u32(), 7U);
  EXPECT_EQ(*reader.text(), "two\nlines");
  EXPECT_EQ(*reader.text(), "");
  EXPECT_TRUE(reader.end());

  // Reading just the number leaves both texts in the payload, and end() has to report that.
  PayloadReader leftover(decoded->payload);
  ASSERT_TRUE(leftover.u32());
  EXPECT_FALSE(leftover.end());

  // A text whose length points past the payload.
  std::vector<std::uint8_t> lying = {0xff, 0xff, 0xff, 0x7f, 'a'};
  // The first four bytes, low byte first, announce 2147483647 bytes of text, but a single one
  // follows.
  PayloadReader liar(lying);
  EXPECT_FALSE(liar.text());
  std::vector<std::uint8_t> three = {1, 2, 3};
  PayloadReader shortNumber(three);
  EXPECT_FALSE(shortNumber.u32());
}

TEST(PrivsepFrame, DecodeRefusesEveryMalformedDatagram) {
  // Appends bytes without touching the length in the header, so the announced and the carried
  // length can differ.
  auto withPayload = [](std::vector<std::uint8_t> head, std::size_t extra) {
    head.resize(head.size() + extra, 'x');
    return head;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    const char* message;
  };
  // In the oversized case header and payload agree, which leaves the bound as the one reason to
  // refuse it.
  const std::vector<Case> cases = {
      {"empty", {}, "a message of 0 bytes is shorter than its header"},
      {"half a header", {1, 0, 0}, "a message of 3 bytes is shorter than its header"},
      {"length says more", withPayload(header(1, 10), 4), "a message announces 10 bytes and carries 4"},
      {"length says less", withPayload(header(1, 1), 4), "a message announces 1 bytes and carries 4"},
      {"unknown type", header(99, 0), "a message of unknown type 99"},
      {"type zero", header(0, 0), "a message of unknown type 0"},
      {"oversized", withPayload(header(1, kMaxPayloadBytes + 1), kMaxPayloadBytes + 1),
       "a message is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeFrame(c.datagram);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().message(), c.message) << c.what;
  }
  // The counterpart to the refusals: type 1 with a matching length decodes, so the length cases
  // above fail for their lengths and not for their type.
  EXPECT_TRUE(decodeFrame(withPayload(header(1, 3), 3)));
}

TEST(PrivsepFrame, AWriterRefusesAPayloadBeyondTheBound) {
  // A text costs four bytes for its length. 65532 characters therefore fill the 65536 bytes
  // exactly, and one more character makes 65537.
  EXPECT_TRUE(PayloadWriter().text(std::string(kMaxPayloadBytes - 4, 'x')).frame(MessageType::LogLine));
  EXPECT_FALSE(PayloadWriter().text(std::string(kMaxPayloadBytes - 3, 'x')).frame(MessageType::LogLine));
  // The bound holds for the sum of the fields: the text alone just fits, and the number brings the
  // payload to 65540 bytes.
  EXPECT_FALSE(
      PayloadWriter().text(std::string(kMaxPayloadBytes - 4, 'x')).u32(1).frame(MessageType::LogLine));
}

struct ChannelPair {
  Channel near{Fd()}, far{Fd()};
  ChannelPair() {
    auto made = Channel::pair();
    EXPECT_TRUE(made);
    near = std::move(made->first);
    far = std::move(made->second);
  }
};

TEST(PrivsepChannel, OneFrameWithItsDescriptorPerReceive) {
  ChannelPair ends;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  Fd readEnd(pipe[0]), writeEnd(pipe[1]);
  ASSERT_TRUE(
      ends.near.send(*PayloadWriter().text("first").frame(MessageType::DescriptorGiven), readEnd.get()));
  // Both frames are queued before the first receive, so the test also shows that one receive does
  // not swallow the next frame.
  ASSERT_TRUE(ends.near.send(*PayloadWriter().text("second").frame(MessageType::LogLine)));

  auto first = ends.far.receive();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->frame.type, MessageType::DescriptorGiven);
  ASSERT_TRUE(first->descriptor);
  // Sender and receiver are one process here, so the received descriptor is a second number for
  // the same open pipe.
  EXPECT_NE(first->descriptor.get(), readEnd.get());
  EXPECT_EQ(::fcntl(first->descriptor.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // A byte written to the original pipe and read through the received descriptor proves that both
  // name the same pipe.
  ASSERT_EQ(::write(writeEnd.get(), "z", 1), 1);
  char got = 0;
  EXPECT_EQ(::read(first->descriptor.get(), &got, 1), 1);
  EXPECT_EQ(got, 'z');

  auto second = ends.far.receive();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->descriptor);
  EXPECT_EQ(*PayloadReader(second->frame.payload).text(), "second");
}

// What a hostile peer can put on the socket without the codec: datagrams the
// bound refuses before anything is sized by them, and descriptors in bulk,
// every one of which is closed.
TEST(PrivsepChannel, RefusesOversizedDatagramsExtraDescriptorsAndAClosedPeer) {
  ChannelPair ends;
  std::vector<std::uint8_t> huge = header(1, static_cast<std::uint32_t>(kMaxPayloadBytes + 100));
  huge.resize(kMaxFrameBytes + 100, 'x');
  ASSERT_EQ(::send(ends.near.fd(), huge.data(), huge.size(), 0), static_cast<ssize_t>(huge.size()));
  auto oversized = ends.far.receive();
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().message(), "a message is larger than 65536 bytes");

  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  Fd a(pipe[0]), b(pipe[1]);
  // The frame itself is valid and has an empty payload, so the refusal can come only from the two
  // descriptors.
  std::vector<std::uint8_t> bytes = encodeFrame(*PayloadWriter().frame(MessageType::LogLine));
  iovec part{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // The CMSG macros access a cmsghdr inside this buffer, hence the alignment. CMSG_SPACE includes
  // the padding after the data, which the CMSG_LEN set below leaves out.
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(2 * sizeof(int));
  std::memcpy(CMSG_DATA(c), pipe, sizeof pipe);
  ASSERT_GT(::sendmsg(ends.near.fd(), &message, 0), 0);
  auto twoDescriptors = ends.far.receive();
  ASSERT_FALSE(twoDescriptors);
  EXPECT_EQ(twoDescriptors.error().message(), "a message came with an unexpected attachment");
  // With the received copy of the write end closed, closing ours ends the pipe.
  b.reset();
  // If a copy of the write end were still open, a blocking read would hang the test. Non-blocking,
  // it returns -1 instead of the 0 that marks the end of the pipe.
  ASSERT_EQ(::fcntl(a.get(), F_SETFL, O_NONBLOCK), 0);
  char byte = 0;
  EXPECT_EQ(::read(a.get(), &byte, 1), 0) << "a received descriptor is still open";

  // Replacing the channel with an empty one closes the near socket, which the far end sees as the
  // end of the connection.
  ends.near = Channel(Fd());
  auto closed = ends.far.receive();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "the other process ended without a word");
}

}  // namespace
}  // namespace kiv::privsep
