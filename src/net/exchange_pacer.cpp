#include "net/exchange_pacer.hpp"

#include <utility>

#include <fmt/format.h>

namespace kiv::net {

using std::chrono::steady_clock;

ExchangePacer::ExchangePacer(const ExchangePolicy& policy, Clock clock)
    : policy_(policy), clock_(clock ? std::move(clock) : Clock(&steady_clock::now)), started_(clock_()) {}

bool ExchangePacer::fire(PaceLimit limit) {
  fired_ = limit;
  return false;
}

bool ExchangePacer::keepGoing(const ExchangeProgress& progress) {
  if (fired_) return false;
  const auto now = clock_();
  if (now - started_ > overallLimit()) return fire(PaceLimit::Overall);
  if (!progress.requestStarted) {
    if (!connectingTooLong(now)) return true;
    return fire(handshakeStarted_ ? PaceLimit::Handshake : PaceLimit::Connect);
  }
  requestStarted_ = true;
  const std::uint64_t received = progress.received.value_or(progress.delivered);
  if (received > 0 && (!lastReceived_ || received > receivedSeen_)) {
    lastReceived_ = now;
    receivedSeen_ = received;
  }
  if (tricklingTooSlowly(now, progress, received)) return fire(PaceLimit::LowSpeed);
  if (stalled(now, progress)) {
    // Bytes still came in the second half of the stall (the first may hold
    // what came with the handshake): the peer trickles, it is not silent.
    const bool trickling = lastReceived_ && 2 * (now - *lastReceived_) < policy_.stallLimit;
    return fire(trickling ? PaceLimit::StallWhileTrickling : PaceLimit::Stall);
  }
  return true;
}

// The TCP connection and the TLS handshake on top of it each have a limit;
// the handshake's starts when it begins.
bool ExchangePacer::connectingTooLong(steady_clock::time_point now) const {
  if (handshakeStarted_) return now - *handshakeStarted_ > policy_.handshakeLimit;
  return now - started_ > policy_.connectLimit;
}

// A server that thinks before it answers moves nothing and is left to the
// no-progress limit; bytes that do move, while the body goes out or from the
// reply's first byte on, must keep up the floor over every window.
bool ExchangePacer::tricklingTooSlowly(steady_clock::time_point now, const ExchangeProgress& progress,
                                       std::uint64_t received) {
  const bool sending = progress.sent < bodyBytes_;
  const bool replying = received > 0 || progress.delivered > 0;
  if (!sending && !replying) {
    windowStarted_.reset();
    return false;
  }
  const std::uint64_t moved = progress.sent + (progress.sealed ? progress.delivered : received);
  if (!windowStarted_) {
    windowStarted_ = now;
    movedAtWindowStart_ = moved;
    return false;
  }
  const auto window = policy_.lowSpeedWindow;
  if (now - *windowStarted_ < window) return false;
  const std::uint64_t floor = policy_.lowSpeedBytesPerSecond * static_cast<std::uint64_t>(window.count());
  // Before its first header line, a server may send a few bytes and then
  // think (TLS session tickets, HTTP/2 settings): a window whose bytes all
  // came in its first half is a server that fell silent, not one that trickles.
  const bool fellSilent = !sending && progress.delivered == 0 &&
                          (!lastReceived_ || 2 * (*lastReceived_ - *windowStarted_) < window);
  if (moved - movedAtWindowStart_ < floor && !fellSilent) return true;
  windowStarted_ = now;
  movedAtWindowStart_ = moved;
  return false;
}

// "Nothing moved": no byte of the body went out and none of the reply could
// be handed over for the whole no-progress limit.
bool ExchangePacer::stalled(steady_clock::time_point now, const ExchangeProgress& progress) {
  const std::uint64_t delivered = progress.sent + progress.delivered;
  if (!stillSince_ || delivered != deliveredSeen_) {
    stillSince_ = now;
    deliveredSeen_ = delivered;
    return false;
  }
  return now - *stillSince_ >= policy_.stallLimit;
}

// The backstops are the overall limit and, while connecting, the sum of the
// connect and handshake limits. Their timers are not this clock, so the phase
// tells which one fired, not the time: after the request went out only the
// overall limit can, and while connecting the shorter of the two. Past the
// sum, the TCP connection or the handshake outran its share: the one that
// outran it more.
void ExchangePacer::backstopFired() {
  if (fired_) return;
  if (requestStarted_ || overallLimit() <= policy_.connectLimit + policy_.handshakeLimit) {
    fired_ = PaceLimit::Overall;
    return;
  }
  fired_ = PaceLimit::Connect;
  if (handshakeStarted_) {
    const auto connectOverrun = (*handshakeStarted_ - started_) - policy_.connectLimit;
    const auto handshakeOverrun = (clock_() - *handshakeStarted_) - policy_.handshakeLimit;
    if (handshakeOverrun > connectOverrun) fired_ = PaceLimit::Handshake;
  }
}

std::string ExchangePacer::describe(PaceLimit limit) const {
  switch (limit) {
    case PaceLimit::Connect:
      return fmt::format("connection timeout: not connected within {} ms", policy_.connectLimit.count());
    case PaceLimit::Handshake:
      return fmt::format("TLS handshake timeout: no handshake within {} ms", policy_.handshakeLimit.count());
    case PaceLimit::Overall:
      return fmt::format("exchange too long: not done within {} s, given up",
                         std::chrono::ceil<std::chrono::seconds>(overallLimit()).count());
    case PaceLimit::LowSpeed:
      return fmt::format("transfer too slow: fewer than {} bytes a second over {} s, given up",
                         policy_.lowSpeedBytesPerSecond, policy_.lowSpeedWindow.count());
    case PaceLimit::StallWhileTrickling:
      return fmt::format("transfer too slow: fewer than 1 byte a second over {} s, given up",
                         policy_.stallLimit.count());
    case PaceLimit::Stall:
      return fmt::format("no byte moved for {} s, the server does not answer", policy_.stallLimit.count());
  }
  return "";
}

}  // namespace kiv::net
