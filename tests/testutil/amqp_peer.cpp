/*
 * Plays the broker's side of an AMQP connection, with frames built and parsed by hand. The
 * constructor binds and listens before it starts the thread, so listening() is settled once it
 * returns. serve() then accepts one client at a time and hands it to talk(), which answers method
 * by method until one side closes or a read fails. The destructor sets stop_, which serve() looks
 * at between clients, and joins the thread.
 */
#include "testutil/amqp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace kiv::testing {
namespace {
constexpr std::uint8_t kMethodFrame = 1;
constexpr std::uint8_t kFrameEnd = 0xCE;

// AMQP integers go out with the high byte first: 403 becomes the bytes 0x01 0x93.
void putShort(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}
void putLong(std::string& out, std::uint32_t value) {
  putShort(out, static_cast<std::uint16_t>(value >> 16));
  putShort(out, static_cast<std::uint16_t>(value & 0xFFFF));
}
void putShortString(std::string& out, std::string_view text) {
  // A short string has a single length byte, so longer text is cut to 255 bytes to keep the length
  // true.
  text = text.substr(0, 255);
  out += static_cast<char>(text.size());
  out += text;
}
void putLongString(std::string& out, std::string_view text) {
  putLong(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// Builds a whole frame: type, channel, payload size, payload, end byte. The size counts the class
// id, the method id and the arguments but not the end byte, so a method without arguments declares
// 4 and takes 12 bytes in all.
std::string method(std::uint16_t channel, std::uint16_t classId, std::uint16_t methodId,
                   const std::string& args) {
  std::string payload;
  putShort(payload, classId);
  putShort(payload, methodId);
  payload += args;
  std::string frame(1, static_cast<char>(kMethodFrame));
  putShort(frame, channel);
  putLong(frame, static_cast<std::uint32_t>(payload.size()));
  frame += payload;
  frame += static_cast<char>(kFrameEnd);
  return frame;
}

// Waits at most a few seconds for each read: a test never hangs on the client.
bool readExactly(int fd, std::string& out, std::size_t count) {
  out.clear();
  while (out.size() < count) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) return false;
    char buffer[4096];
    // Asks for no more than is still missing, so the bytes of the next frame stay in the socket
    // for the next call.
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (n <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool sendAll(int fd, const std::string& data) {
  // MSG_NOSIGNAL turns a client that has gone into a false result instead of a SIGPIPE that would
  // end the test program.
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::uint32_t bigEndian(std::string_view bytes) {
  std::uint32_t value = 0;
  // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and overwrite
  // the higher bits.
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}
}  // namespace

AmqpPeer::AmqpPeer(Refuse when, std::string replyText) : when_(when), replyText_(std::move(replyText)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5672);
  ::inet_pton(AF_INET, kHost, &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    // listener_ stays -1 and no thread is started, so listening() is false and the destructor has
    // nothing to do.
    return;
  }
  listener_ = fd;
  thread_ = std::thread([this] { serve(); });
}

AmqpPeer::~AmqpPeer() {
  stop_ = true;
  // The join comes before the close because serve() still polls and accepts on the listener until
  // it ends.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void AmqpPeer::serve() {
  while (!stop_) {
    pollfd entry{listener_, POLLIN, 0};
    // The wait is limited to 100 ms so that the loop gets to look at stop_ even when no client
    // comes.
    if (::poll(&entry, 1, 100) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    talk(client);
    ::close(client);
  }
}

// One connection: answers each method of the client in turn until it
// refuses, then reads what the client says last and hangs up.
void AmqpPeer::talk(int client) {
  std::string header;
  // The client speaks first, with the 8 bytes of the protocol header; they are consumed but not
  // compared.
  if (!readExactly(client, header, 8)) return;
  std::string start;
  start += '\0';
  start += '\x09';
  putLong(start, 0);  // no server properties
  putLongString(start, "PLAIN");
  putLongString(start, "en_US");
  if (!sendAll(client, method(0, 10, 10, start))) return;
  for (;;) {
    std::string frameHeader, payload;
    if (!readExactly(client, frameHeader, 7)) return;
    // Bytes 3 to 6 of the frame header are the payload size; the one added takes in the end byte,
    // which therefore sits last in `payload`.
    if (!readExactly(client, payload, bigEndian(std::string_view(frameHeader).substr(3)) + 1)) return;
    // A method needs at least 4 bytes of ids plus the end byte; other frames, such as heartbeats,
    // are skipped.
    if (frameHeader[0] != static_cast<char>(kMethodFrame) || payload.size() < 5) continue;
    const auto channel = static_cast<std::uint16_t>(bigEndian(std::string_view(frameHeader).substr(1, 2)));
    // Class and method id read as one number, matching the case labels: class 10, method 11 gives
    // 10 * 65536 + 11 = 655371.
    const std::uint32_t id = bigEndian(std::string_view(payload).substr(0, 4));
    std::string reply;
    switch (id) {
      case (10U << 16) | 11: {  // Connection.StartOk
        std::string args;
        if (when_ == Refuse::Login) {
          putShort(args, 403);
          putShortString(args, replyText_);
          putShort(args, 0);
          putShort(args, 0);
          reply = method(0, 10, 50, args);  // Connection.Close
        } else {
          // A channel limit of 0 sets none, and a heartbeat of 0 turns heartbeats off, so the peer
          // need not send any.
          putShort(args, 0);
          putLong(args, 131072);
          putShort(args, 0);
          reply = method(0, 10, 30, args);  // Connection.Tune
        }
        break;
      }
      case (10U << 16) | 40:  // Connection.Open
        reply = method(0, 10, 41, std::string(1, '\0'));
        break;
      case (20U << 16) | 10:  // Channel.Open
        reply = method(channel, 20, 11, std::string(4, '\0'));
        break;
      case (50U << 16) | 10: {  // Queue.Declare
        std::string args;
        putShort(args, 406);
        putShortString(args, replyText_);
        // The close names the method that caused it, class 50 and method 10, which is the
        // declaration being refused.
        putShort(args, 50);
        putShort(args, 10);
        reply = method(channel, 20, 40, args);  // Channel.Close
        break;
      }
      case (10U << 16) | 50:  // Connection.Close
        sendAll(client, method(0, 10, 51, ""));
        return;
      case (10U << 16) | 51:  // Connection.CloseOk
        return;
      // Methods that expect no answer, such as Connection.TuneOk, leave `reply` empty, and the
      // loop reads on.
      default:
        break;
    }
    if (!reply.empty() && !sendAll(client, reply)) return;
  }
}

}  // namespace kiv::testing
