/*
 * Carries frames, each with at most one file descriptor, between two processes over a Unix socket
 * pair. Sending encodes the frame and hands it to a single sendmsg. Receiving takes one datagram,
 * judges the kernel's flags and the control messages first, and decodes the bytes last.
 * Descriptors belong to this process as soon as recvmsg returns, so a refusal has to close them
 * too.
 */
#include "privsep/channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util/errno_error.hpp"

namespace kiv::privsep {
namespace {

// Room for more descriptors than one, so that an extra one is seen (and
// closed) rather than silently dropped by the kernel.
constexpr std::size_t kMaxDescriptorsSeen = 4;

void closeAll(const cmsghdr* control, msghdr& message) {
  for (const cmsghdr* c = control; c != nullptr; c = CMSG_NXTHDR(&message, const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the control header too, so that is taken off first: with three descriptors
    // 12 bytes remain, and 12 / 4 gives 3.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      ::close(fd);
    }
  }
}

}  // namespace

Result<std::pair<Channel, Channel>> Channel::pair() {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
    return fail(errnoError("create the channel to the worker"));
  return std::pair{Channel(Fd(ends[0])), Channel(Fd(ends[1]))};
}

ssize_t sendWithDescriptor(int socket, std::span<std::uint8_t> bytes, int passed) {
  iovec part{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  // Without a descriptor the control fields stay null and zero, and the datagram goes out with no
  // control message.
  if (passed >= 0) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passed, sizeof passed);
  }
  // With MSG_NOSIGNAL a closed peer shows as EPIPE in errno instead of a SIGPIPE that could end
  // the process.
  return ::sendmsg(socket, &message, MSG_NOSIGNAL);
}

Status Channel::send(const Frame& frame, int passed) const {
  std::vector<std::uint8_t> bytes = encodeFrame(frame);
  if (bytes.size() > kMaxFrameBytes) return fail("a message to the other process is too large");
  // An interrupted call has sent nothing, since a datagram goes whole or not at all, so repeating
  // it cannot duplicate a frame. The caller keeps its own `passed` open and still has to close it.
  while (sendWithDescriptor(socket_.get(), bytes, passed) < 0) {
    if (errno != EINTR) return fail(errnoError("send to the other process"));
  }
  return {};
}

Result<Channel::Received> Channel::receive() const {
  // One fixed buffer, one byte larger than the largest frame, so that a
  // larger datagram is seen as such (MSG_TRUNC) and nothing is sized by it.
  std::vector<std::uint8_t> buffer(kMaxFrameBytes + 1);
  iovec part{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(kMaxDescriptorsSeen * sizeof(int))> control{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ssize_t got = -1;
  // The flag makes a received descriptor close-on-exec as it arrives, leaving no moment in which
  // an exec could inherit it.
  while ((got = ::recvmsg(socket_.get(), &message, MSG_CMSG_CLOEXEC)) < 0) {
    if (errno != EINTR) return fail(errnoError("receive from the other process"));
  }
  cmsghdr* first = message.msg_controllen > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
  auto refuse = [&](std::string why) -> Result<Received> {
    closeAll(first, message);
    return fail(std::move(why));
  };
  // An empty datagram that brings a descriptor goes on instead, so that the descriptor is taken
  // over; decodeFrame then refuses the zero bytes.
  if (got == 0 && first == nullptr) {
    // On this socket an empty datagram is a message like any other; only a
    // hang-up is the other end closing.
    pollfd end{socket_.get(), POLLRDHUP, 0};
    if (::poll(&end, 1, 0) == 1 && (end.revents & (POLLHUP | POLLRDHUP)) != 0) return fail(errPeerClosed);
    return fail("a message is empty");
  }
  if ((message.msg_flags & MSG_TRUNC) != 0)
    return refuse("a message is larger than " + std::to_string(kMaxFrameBytes) + " bytes");
  // The control buffer holds four descriptors: a fifth sets this flag, while two to four arrive
  // whole and fail the cmsg_len test below.
  if ((message.msg_flags & MSG_CTRUNC) != 0) return refuse("a message came with too many descriptors");

  Fd descriptor;
  if (first != nullptr) {
    const bool one = CMSG_NXTHDR(&message, first) == nullptr && first->cmsg_level == SOL_SOCKET &&
                     first->cmsg_type == SCM_RIGHTS && first->cmsg_len == CMSG_LEN(sizeof(int));
    if (!one) return refuse("a message came with an unexpected attachment");
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(first), sizeof fd);
    // From here `descriptor` owns the number, so closeAll must not run any more; a decoding
    // failure below just returns.
    descriptor.reset(fd);
  }
  auto frame = decodeFrame(std::span(buffer).first(static_cast<std::size_t>(got)));
  if (!frame) return fail(frame.error());
  return Received{std::move(*frame), std::move(descriptor)};
}

}  // namespace kiv::privsep
