#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "amqp/declare.hpp"
#include "net/certificate.hpp"
#include "net/curl_transport.hpp"
#include "net/exchange_policy.hpp"
#include "net/http.hpp"
#include "util/fd.hpp"

// The one exchange policy: its production values, and the low-speed rule
// against a peer that trickles and one that is slow but real.
namespace kiv::net {
namespace {

using namespace std::chrono_literals;

TEST(ExchangePolicy, ProductionDefaultsAndEveryTransportTakesThem) {
  const ExchangePolicy policy;
  EXPECT_EQ(policy.connectLimit, 30s);
  EXPECT_EQ(policy.handshakeLimit, 10s);
  EXPECT_EQ(policy.stallLimit, 300s);
  EXPECT_EQ(policy.lowSpeedBytesPerSecond, 256U);
  EXPECT_EQ(policy.lowSpeedWindow, 30s);
  // A peer trickling two bytes a second is given up within two minutes, a
  // link of 2 KiB/s keeps eight times the floor.
  EXPECT_LT(2U, policy.lowSpeedBytesPerSecond);
  EXPECT_LE(policy.lowSpeedWindow, 120s);
  EXPECT_LE(policy.lowSpeedBytesPerSecond * 8, 2048U);
  EXPECT_EQ(policy.overallLimit, 600s);
  EXPECT_EQ(policy.overallLimitPerBodyKiB, 1000ms);
  EXPECT_EQ(policy.overallLimitFor(0), 600s);
  EXPECT_EQ(policy.overallLimitFor(1), 601s);
  EXPECT_EQ(policy.overallLimitFor(std::uint64_t{5} << 20), 600s + 5120s);
  // The overall limit outlasts a server thinking up to the no-progress limit
  // after connecting, lets a 5 MiB upload go at 4 KiB/s with time to spare,
  // and ends a reply of the largest size read at the floor long before it
  // would end by itself.
  EXPECT_LT(policy.connectLimit + policy.handshakeLimit + policy.stallLimit, policy.overallLimit);
  EXPECT_LT(std::chrono::seconds((std::uint64_t{5} << 20) / 4096) * 2,
            policy.overallLimitFor(std::uint64_t{5} << 20));
  EXPECT_LT(policy.overallLimitFor(0) * 100,
            std::chrono::seconds(CurlTransportOptions{}.maxReplyBytes / policy.lowSpeedBytesPerSecond));

  EXPECT_EQ(CurlTransportOptions{}.exchange, policy);
  EXPECT_EQ(DialLimits{}.connect, policy.connectLimit);
  EXPECT_EQ(DialLimits{}.handshake, policy.handshakeLimit);
  EXPECT_EQ(amqp::BrokerEndpoint{}.connectTimeout, policy.connectLimit + policy.handshakeLimit);
  EXPECT_EQ(amqp::BrokerEndpoint{}.rpcTimeout, policy.lowSpeedWindow);
}

// A plain HTTP/1.1 peer on loopback that reads the request body and writes
// its reply at fixed rates, one exchange per connection. A long reason phrase
// keeps the status line, the reply's first header line, unfinished.
class PacedPeer {
 public:
  PacedPeer(std::size_t readRate, std::size_t writeRate, std::size_t replyBytes,
            std::chrono::milliseconds think = 0ms, std::size_t reasonBytes = 2,
            std::size_t bytesBeforeThinking = 0)
      : readRate_(readRate),
        writeRate_(writeRate),
        replyBytes_(replyBytes),
        think_(think),
        reason_(reasonBytes, 'K'),
        bytesBeforeThinking_(bytesBeforeThinking) {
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
  std::size_t bodyBytesRead() const { return bodyRead_; }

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
      bodyRead_ = request.size() - headEnd;
      if (bodyRead_ >= bodyLength) break;
    }
    std::string reply = "HTTP/1.1 200 " + reason_ + "\r\nContent-Length: " + std::to_string(replyBytes_) +
                        "\r\nContent-Type: text/plain\r\n\r\n" + std::string(replyBytes_, 'r');
    // A moment after the request, as such bytes come a round trip later.
    if (bytesBeforeThinking_ > 0) std::this_thread::sleep_for(3 * kSlice);
    if (bytesBeforeThinking_ > 0 &&
        ::send(peer.get(), reply.data(), bytesBeforeThinking_, MSG_NOSIGNAL) <= 0) {
      return;
    }
    std::this_thread::sleep_for(think_);
    reply.erase(0, bytesBeforeThinking_);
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
  std::chrono::milliseconds think_;
  std::string reason_;
  std::size_t bytesBeforeThinking_;
  Fd listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> bodyRead_{0};
};

Request postOf(const std::string& url, std::size_t bytes) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.body = std::string(bytes, 'b');
  return request;
}

// The window is short here so that the test is; the floor keeps its ratio to
// the rates: a trickle far below it, a slow link four times above it.
CurlTransportOptions shortWindow(std::uint64_t floor) {
  CurlTransportOptions options;
  options.exchange.lowSpeedBytesPerSecond = floor;
  options.exchange.lowSpeedWindow = 1s;
  options.exchange.stallLimit = 8s;  // so that a failure ends soon too
  return options;
}

TEST(LowSpeedRule, TricklingReplyOrUploadIsGivenUpWithinAWindow) {
  struct Case {
    const char* name;
    std::size_t readRate, writeRate, replyBytes, bodyBytes, reasonBytes = 2;
  };
  for (const Case& c :
       {Case{"reply", 1 << 20, 20, 100000, 10}, Case{"upload", 20, 1 << 20, 10, std::size_t{8} << 20},
        Case{"status line", 1 << 20, 20, 10, 10, 100000}}) {
    SCOPED_TRACE(c.name);
    PacedPeer peer(c.readRate, c.writeRate, c.replyBytes, 0ms, c.reasonBytes);
    auto transport = CurlTransport::create(nullptr, shortWindow(256));
    ASSERT_TRUE(transport);
    HttpClient http(*transport);
    auto started = std::chrono::steady_clock::now();
    auto reply = http.send(postOf(peer.url(), c.bodyBytes));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "Post \"" + peer.url() +
                                           "\": transfer too slow: fewer than 256 bytes a second over 1 s, "
                                           "given up");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // a guard, with slack
  }
}

TEST(LowSpeedRule, SlowButRealLinkCompletesUploadAndReply) {
  // Four times the floor both ways: 2 MiB up, 256 KiB down.
  constexpr std::size_t kFloor = 128 << 10;
  PacedPeer peer(4 * kFloor, 4 * kFloor, 256 << 10);
  auto transport = CurlTransport::create(nullptr, shortWindow(kFloor));
  ASSERT_TRUE(transport);
  HttpClient http(*transport);
  auto reply = http.send(postOf(peer.url(), std::size_t{2} << 20));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), std::size_t{256} << 10);
  EXPECT_EQ(peer.bodyBytesRead(), std::size_t{2} << 20);
}

// A stall that ends a peer still trickling inside its status line (here the
// no-progress limit comes before the first window ends) does not say that
// nothing moved.
TEST(LowSpeedRule, StallWhileTricklingSaysSo) {
  PacedPeer peer(1 << 20, 20, 10, 0ms, 100000);
  CurlTransportOptions options;
  options.exchange.lowSpeedWindow = 30s;
  options.exchange.stallLimit = 2s;
  auto transport = CurlTransport::create(nullptr, options);
  ASSERT_TRUE(transport);
  HttpClient http(*transport);
  auto reply = http.send(postOf(peer.url(), 10));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(),
            "Post \"" + peer.url() + "\": transfer too slow: fewer than 1 byte a second over 2 s, given up");
}

// However fast the bytes move, an exchange ends at its overall limit, which
// grows with the request body: the same slow upload fits the limit of its
// size and outlasts the limit without that share.
TEST(OverallLimit, ExchangeEndsAtItsLimitWhichGrowsWithTheBody) {
  struct Case {
    const char* name;
    std::chrono::milliseconds perBodyKiB;
    std::size_t readRate, writeRate, replyBytes, bodyBytes;
    bool completes;
  };
  for (const Case& c :
       {Case{"reply above the floor", 0ms, 1 << 20, 4096, 40000, 10, false},
        Case{"upload without its share", 0ms, 512 << 10, 1 << 20, 10, std::size_t{1} << 20, false},
        Case{"upload with its share", 5ms, 512 << 10, 1 << 20, 10, std::size_t{1} << 20, true}}) {
    SCOPED_TRACE(c.name);
    PacedPeer peer(c.readRate, c.writeRate, c.replyBytes);
    CurlTransportOptions options = shortWindow(256);
    options.exchange.overallLimit = 1s;
    options.exchange.overallLimitPerBodyKiB = c.perBodyKiB;
    auto transport = CurlTransport::create(nullptr, options);
    ASSERT_TRUE(transport);
    HttpClient http(*transport);
    auto started = std::chrono::steady_clock::now();
    auto reply = http.send(postOf(peer.url(), c.bodyBytes));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // a guard, with slack
    if (c.completes) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status, 200);
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(),
              "Post \"" + peer.url() + "\": exchange too long: not done within 1 s, given up");
  }
}

// A server that thinks before it answers moves nothing: that is for the
// no-progress limit, not the low-speed rule. So is one that sent a few bytes
// and then fell silent, as TLS session tickets and HTTP/2 settings do before
// a reply.
TEST(LowSpeedRule, SilentThinkingIsNotTrickling) {
  for (std::size_t before : {0, 10}) {
    SCOPED_TRACE(before);
    PacedPeer peer(1 << 20, 1 << 20, 10, 2500ms, 2, before);
    auto transport = CurlTransport::create(nullptr, shortWindow(256));
    ASSERT_TRUE(transport);
    HttpClient http(*transport);
    auto reply = http.send(postOf(peer.url(), 100));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
  }
}

}  // namespace
}  // namespace kiv::net
