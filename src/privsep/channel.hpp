#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <utility>

#include "privsep/frame.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace kiv::privsep {

// What receive fails with when the other end has closed (or its process ended).
inline const Error errPeerClosed{"the other process ended without a word"};

// One sendmsg of `bytes` on `socket` with, when `passed` is not -1, that
// descriptor beside them (SCM_RIGHTS); what sendmsg returned.
ssize_t sendWithDescriptor(int socket, std::span<std::uint8_t> bytes, int passed);

// One end of the socketpair between monitor and worker: a SOCK_SEQPACKET
// socket, so that one send is one frame and a frame is never split or
// merged. At most one descriptor rides beside a frame (SCM_RIGHTS).
class Channel {
 public:
  explicit Channel(Fd socket) : socket_(std::move(socket)) {}

  // Both ends, close-on-exec.
  static Result<std::pair<Channel, Channel>> pair();

  // Sends the frame and, when `passed` is not -1, a duplicate of that descriptor.
  Status send(const Frame& frame, int passed = -1) const;

  struct Received {
    Frame frame;
    Fd descriptor;  // invalid when none came
  };
  // The next frame. A datagram larger than kMaxFrameBytes, a truncated or
  // malformed one, more than one descriptor or any other control message is
  // refused (every descriptor that came is closed), an empty one too. The
  // other end closing is an error as well: a frame was expected.
  Result<Received> receive() const;

  int fd() const { return socket_.get(); }

 private:
  Fd socket_;
};

}  // namespace kiv::privsep
