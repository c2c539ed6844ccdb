#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "net/exchange_policy.hpp"

namespace kiv::net {

// The limit of the exchange policy that ended an exchange.
enum class PaceLimit {
  Connect,    // the TCP connection took too long
  Handshake,  // the TLS handshake took too long
  Overall,    // the whole exchange took too long
  LowSpeed,   // bytes moved, but below the floor over a window
  // Nothing the client could read moved for the no-progress limit: the
  // server is silent, or still trickles inside a line the client cannot
  // hand over yet.
  Stall,
  StallWhileTrickling,
};

// What one look at an exchange in progress sees.
struct ExchangeProgress {
  // The connection is made (or was kept) and the request is going out.
  bool requestStarted = false;
  std::uint64_t sent = 0;       // bytes of the request body sent
  std::uint64_t delivered = 0;  // the reply's header lines and body bytes handed over
  // Bytes the connection's socket has received since the request went out,
  // TLS records, HTTP/2 frames and partial lines included; unset where the
  // kernel cannot tell, and then `delivered` stands for it.
  std::optional<std::uint64_t> received;
  // The socket carries TLS: its bytes hold record headers, tags and padding
  // the peer chooses, so they only tell that it sends; the floor counts what
  // was handed over. A line not yet whole then counts for nothing.
  bool sealed = false;
};

// The pacing rules of one exchange (ExchangePolicy), apart from how the bytes
// are counted: the transport looks at the exchange about once a second, more
// often while bytes move, and stops it once a look says so. It then asks here
// which limit ended it, and so does it when one of its own timers, set to the
// same limits as a backstop, ended it first.
class ExchangePacer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The exchange starts now; `clock` is std::chrono::steady_clock::now when empty.
  explicit ExchangePacer(const ExchangePolicy& policy, Clock clock = {});

  // The request body has this many bytes: the overall limit grows with it.
  void setBodyBytes(std::uint64_t bytes) { bodyBytes_ = bytes; }
  std::chrono::milliseconds overallLimit() const { return policy_.overallLimitFor(bodyBytes_); }

  // The TLS handshake begins.
  void handshakeStarting() { handshakeStarted_ = clock_(); }
  // False once a limit is passed (and from then on); fired() names it.
  bool keepGoing(const ExchangeProgress& progress);
  // A backstop timer of the transport ended the exchange: notes the limit
  // whose time has passed, if none was noted yet.
  void backstopFired();

  std::optional<PaceLimit> fired() const { return fired_; }
  // The error text of a limit, with this exchange's values.
  std::string describe(PaceLimit limit) const;

 private:
  bool fire(PaceLimit limit);
  bool connectingTooLong(std::chrono::steady_clock::time_point now) const;
  bool tricklingTooSlowly(std::chrono::steady_clock::time_point now, const ExchangeProgress& progress,
                          std::uint64_t received);
  bool stalled(std::chrono::steady_clock::time_point now, const ExchangeProgress& progress);

  ExchangePolicy policy_;
  Clock clock_;
  std::uint64_t bodyBytes_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::optional<std::chrono::steady_clock::time_point> handshakeStarted_;
  bool requestStarted_ = false;
  // The low-speed window being measured.
  std::optional<std::chrono::steady_clock::time_point> windowStarted_;
  std::uint64_t movedAtWindowStart_ = 0;
  // When the socket last received a byte, and its count then.
  std::optional<std::chrono::steady_clock::time_point> lastReceived_;
  std::uint64_t receivedSeen_ = 0;
  // Since when the bytes the client can read have not moved, and their count.
  std::optional<std::chrono::steady_clock::time_point> stillSince_;
  std::uint64_t deliveredSeen_ = 0;
  std::optional<PaceLimit> fired_;
};

}  // namespace kiv::net
