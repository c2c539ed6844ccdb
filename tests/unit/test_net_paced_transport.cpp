#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net/curl_transport.hpp"
#include "net/http.hpp"
#include "testutil/certs.hpp"
#include "testutil/tls_trickle_server.hpp"
#include "util/fd.hpp"

// The transport shows its pacer what really moves, on the real clock: the
// bytes of the upload, and what the connection's socket receives before
// libcurl can hand over a line. The rules themselves are tested on a clock
// of the tests' own (test_net_exchange_policy.cpp).
namespace kiv::net {
namespace {

using namespace std::chrono_literals;

// A plain HTTP/1.1 peer on loopback that reads the request body and writes
// its reply at fixed rates, one exchange per connection. A long reason phrase
// keeps the status line, the reply's first header line, unfinished.
class PacedPeer {
 public:
  PacedPeer(std::size_t readRate, std::size_t writeRate, std::size_t replyBytes, std::size_t reasonBytes)
      : readRate_(readRate), writeRate_(writeRate), replyBytes_(replyBytes), reason_(reasonBytes, 'K') {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PacedPeer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  PacedPeer(const PacedPeer&) = delete;
  PacedPeer& operator=(const PacedPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/paced"; }

 private:
  static constexpr auto kSlice = 100ms;

  // At most `rate` bytes a second, in slices of a tenth of a second.
  std::size_t sliceOf(std::size_t rate) const { return std::max<std::size_t>(1, rate / 10); }

  void serve() {
    Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    timeval limit{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request;
    std::size_t headEnd = std::string::npos;
    std::size_t bodyLength = 0;
    char buffer[65536];
    while (!stop_) {
      std::size_t want = headEnd == std::string::npos ? 1 : sliceOf(readRate_);
      ssize_t n = ::recv(peer.get(), buffer, std::min(want, sizeof buffer), 0);
      if (n == 0) return;
      if (n > 0) request.append(buffer, static_cast<std::size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = request.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        headEnd += 4;
        auto lengthAt = request.find("Content-Length: ");
        if (lengthAt != std::string::npos) bodyLength = std::stoul(request.substr(lengthAt + 16));
      } else {
        std::this_thread::sleep_for(kSlice);
      }
      if (request.size() - headEnd >= bodyLength) break;
    }
    std::string reply = "HTTP/1.1 200 " + reason_ + "\r\nContent-Length: " + std::to_string(replyBytes_) +
                        "\r\nContent-Type: text/plain\r\n\r\n" + std::string(replyBytes_, 'r');
    for (std::size_t sent = 0; sent < reply.size() && !stop_;) {
      std::size_t n = std::min(sliceOf(writeRate_), reply.size() - sent);
      if (::send(peer.get(), reply.data() + sent, n, MSG_NOSIGNAL) <= 0) return;
      sent += n;
      std::this_thread::sleep_for(kSlice);
    }
  }

  std::size_t readRate_;
  std::size_t writeRate_;
  std::size_t replyBytes_;
  std::string reason_;
  Fd listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

Request postOf(const std::string& url, std::size_t bytes) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.body = std::string(bytes, 'b');
  return request;
}

// A short window so that the test is short, and a short overall limit so
// that a transport that loses the floor fails within seconds too.
CurlTransportOptions shortLimits(std::chrono::seconds overall) {
  CurlTransportOptions options;
  options.exchange.lowSpeedWindow = 1s;
  options.exchange.stallLimit = 8s;
  options.exchange.overallLimit = overall;
  options.exchange.overallLimitPerBodyKiB = 0ms;
  return options;
}

// The overall limit's own timer in libcurl mostly ends such an exchange a
// moment before the pacer looks: the text is the same either way.
TEST(PacedTransport, TricklingOrOverlongExchangeIsGivenUp) {
  struct Case {
    const char* name;
    std::size_t readRate, writeRate, replyBytes, bodyBytes, reasonBytes;
    std::chrono::seconds overall;
    std::string text;
  };
  const std::string tooSlow = "transfer too slow: fewer than 256 bytes a second over 1 s, given up";
  const Case cases[] = {
      {"upload", 20, 1 << 20, 10, std::size_t{8} << 20, 2, 4s, tooSlow},
      {"status line", 1 << 20, 20, 10, 10, 100000, 4s, tooSlow},
      {"reply above the floor", 1 << 20, 4096, 40000, 10, 2, 1s,
       "exchange too long: not done within 1 s, given up"},
      {"status line above the floor", 1 << 20, 4096, 10, 10, 100000, 2s,
       "exchange too long: not done within 2 s, given up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedPeer peer(c.readRate, c.writeRate, c.replyBytes, c.reasonBytes);
    auto transport = CurlTransport::create(nullptr, shortLimits(c.overall));
    ASSERT_TRUE(transport);
    HttpClient http(*transport);
    auto reply = http.send(postOf(peer.url(), c.bodyBytes));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Post \"" + peer.url() + "\": " + c.text);
  }
}

// Over TLS the socket sees each record's header, tag and padding too: a peer
// that sends one plaintext byte per record at 20 a second shows it some 460
// bytes a second. The floor counts what it delivered, inside the status line
// as in the body, and a peer that sends such records above the floor is not
// cut by it.
TEST(PacedTransport, TlsRecordsDoNotCarryATrickleOverTheFloor) {
  struct Case {
    const char* name;
    std::string reply;
    bool headAtOnce;
    std::size_t recordsPerSecond;
    std::chrono::seconds overall;
    std::string text;
  };
  const std::string body(100000, 'r');
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string tooSlow = "transfer too slow: fewer than 256 bytes a second over 1 s, given up";
  const Case cases[] = {
      {"status line", "HTTP/1.1 200 " + body + "\r\n\r\n", false, 20, 4s, tooSlow},
      {"body", head + body, true, 20, 4s, tooSlow},
      {"body above the floor", head + body, true, 1000, 2s,
       "exchange too long: not done within 2 s, given up"},
  };
  const testing::TestCert cert = testing::makeSelfSigned();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TlsTrickleServer peer(cert, c.reply, c.headAtOnce ? head.size() : 0, c.recordsPerSecond);
    auto transport = CurlTransport::create(cert.cert, shortLimits(c.overall));
    ASSERT_TRUE(transport);
    HttpClient http(*transport);
    auto reply = http.send(postOf(peer.url(), 10));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Post \"" + peer.url() + "\": " + c.text);
  }
}

}  // namespace
}  // namespace kiv::net
