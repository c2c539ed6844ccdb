#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "amqp/declare.hpp"
#include "net/certificate.hpp"
#include "net/curl_transport.hpp"
#include "net/exchange_pacer.hpp"
#include "net/exchange_policy.hpp"

// The one exchange policy: how its limits fit together, and its pacing rules on a
// clock of the test's against peers that trickle, think, stall or are slow
// but real.
namespace kiv::net {
namespace {

using namespace std::chrono_literals;

// What the limits must give together, and that every transport takes them;
// the values themselves are the policy's to choose.
TEST(ExchangePolicy, TheLimitsFitTogetherAndEveryTransportTakesThem) {
  const ExchangePolicy policy;
  // A peer trickling two bytes a second is given up within two minutes, a
  // link of 2 KiB/s keeps eight times the floor.
  EXPECT_LT(2U, policy.lowSpeedBytesPerSecond);
  EXPECT_LE(policy.lowSpeedWindow, 120s);
  EXPECT_LE(policy.lowSpeedBytesPerSecond * 8, 2048U);
  // A body's allowance is counted in whole KiB started.
  EXPECT_EQ(policy.overallLimitFor(0), policy.overallLimit);
  EXPECT_EQ(policy.overallLimitFor(1), policy.overallLimit + policy.overallLimitPerBodyKiB);
  EXPECT_EQ(policy.overallLimitFor(1025), policy.overallLimit + 2 * policy.overallLimitPerBodyKiB);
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

// The pacer on a clock of the test's: it is looked at every `kStep` (libcurl
// looks about once a second while nothing moves, more often while bytes do).
constexpr auto kStep = 250ms;

// Bytes moved by `t` at `rate` a second from `from` on, at most `cap`.
std::uint64_t at(std::uint64_t rate, std::chrono::milliseconds t, std::chrono::milliseconds from = 0ms,
                 std::uint64_t cap = UINT64_MAX) {
  if (t < from) return 0;
  return std::min(cap, rate * static_cast<std::uint64_t>((t - from).count()) / 1000);
}

// What the exchange shows at a time since it started; done once `done` is set.
struct Look {
  ExchangeProgress progress;
  bool done = false;
};
using Script = std::function<Look(std::chrono::milliseconds)>;

// A started exchange that shows these counts.
Look started(std::uint64_t sent, std::uint64_t delivered, std::optional<std::uint64_t> received,
             bool done = false) {
  return {{.requestStarted = true, .sent = sent, .delivered = delivered, .received = received}, done};
}

// The same over TLS: the socket's count holds the records' overhead.
Look sealed(Look look) {
  look.progress.sealed = true;
  return look;
}

struct Outcome {
  std::optional<PaceLimit> limit;
  std::chrono::milliseconds at{0};
};

// Runs the pacer over a script until a limit fires, the exchange is done or
// `until` has passed.
struct PacedRun {
  ExchangePolicy policy;
  std::uint64_t bodyBytes = 0;
  std::optional<std::chrono::milliseconds> handshakeAt;

  Outcome run(const Script& script, std::chrono::milliseconds until = 4h) const {
    const std::chrono::steady_clock::time_point start{};
    std::chrono::milliseconds elapsed{0};
    ExchangePacer pacer(policy, [&] { return start + elapsed; });
    pacer.setBodyBytes(bodyBytes);
    for (; elapsed <= until; elapsed += kStep) {
      if (handshakeAt && elapsed == *handshakeAt) pacer.handshakeStarting();
      const Look look = script(elapsed);
      if (look.done) return {std::nullopt, elapsed};
      if (!pacer.keepGoing(look.progress)) return {pacer.fired(), elapsed};
    }
    ADD_FAILURE() << "neither done nor given up by " << until.count() << " ms";
    return {std::nullopt, elapsed};
  }
};

std::string nameOf(std::optional<PaceLimit> limit) {
  if (!limit) return "none";
  switch (*limit) {
    case PaceLimit::Connect:
      return "Connect";
    case PaceLimit::Handshake:
      return "Handshake";
    case PaceLimit::Overall:
      return "Overall";
    case PaceLimit::LowSpeed:
      return "LowSpeed";
    case PaceLimit::Stall:
      return "Stall";
    case PaceLimit::StallWhileTrickling:
      return "StallWhileTrickling";
  }
  return "?";
}

// A case of the tables below: the limit that ends the script and the span in
// which it must (none: the exchange completes).
struct PaceCase {
  const char* name;
  PacedRun run;
  Script script;
  std::optional<PaceLimit> limit;
  std::chrono::milliseconds earliest{0}, latest{4h};
};

void expectOutcomes(const std::vector<PaceCase>& cases) {
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = c.run.run(c.script);
    EXPECT_EQ(nameOf(outcome.limit), nameOf(c.limit));
    EXPECT_GE(outcome.at, c.earliest);
    EXPECT_LE(outcome.at, c.latest);
  }
}

constexpr std::uint64_t kHead = 100;  // a reply's status line and headers

// Production values throughout: the clock is the test's, so a window of 30 s
// and an overall limit of ten minutes cost nothing.
TEST(LowSpeedRule, TricklingReplyOrUploadIsGivenUpWithinAWindow) {
  const ExchangePolicy policy;
  const auto window = policy.lowSpeedWindow;
  expectOutcomes({
      {"reply at 20 bytes a second after its head",
       {policy, 10},
       [](auto t) { return started(10, kHead + at(20, t), kHead + at(20, t)); },
       PaceLimit::LowSpeed,
       window,
       window + 2 * kStep},
      {"reply that stops after its head",
       {policy, 10},
       [](auto) { return started(10, kHead, kHead); },
       PaceLimit::LowSpeed,
       window,
       window + 2 * kStep},
      {"upload at 20 bytes a second",
       {policy, std::uint64_t{8} << 20},
       [](auto t) { return started(at(20, t), 0, 0); },
       PaceLimit::LowSpeed,
       window,
       window + 2 * kStep},
      {"status line at 20 bytes a second, seen only at the socket",
       {policy, 10},
       [](auto t) { return started(10, 0, at(20, t)); },
       PaceLimit::LowSpeed,
       window,
       window + 2 * kStep},
      {"reply at 20 bytes a second, socket uncounted",
       {policy, 10},
       [](auto t) { return started(10, kHead + at(20, t), std::nullopt); },
       PaceLimit::LowSpeed,
       window,
       window + 2 * kStep},
      {"reply just below the floor",
       {policy, 10},
       [](auto t) { return started(10, kHead + at(240, t), kHead + at(240, t)); },
       PaceLimit::LowSpeed,
       window,
       window + 2 * kStep},
  });
}

TEST(LowSpeedRule, SlowButRealLinkCompletesUploadAndReply) {
  const ExchangePolicy policy;
  constexpr std::uint64_t kUpload = std::uint64_t{2} << 20, kReply = 256 << 10;
  // Four times the floor both ways: 2 MiB up in 2048 s, 256 KiB down in 256 s.
  const Script fourTimesTheFloor = [](std::chrono::milliseconds t) {
    const std::uint64_t sent = at(1024, t, 0ms, kUpload);
    const std::uint64_t reply = at(1024, t, 2048s, kHead + kReply);
    return started(sent, reply, reply, reply == kHead + kReply);
  };
  const Script justAbove = [](std::chrono::milliseconds t) {
    const std::uint64_t reply = at(270, t, 0ms, 60000);
    return started(10, reply, reply, reply == 60000);
  };
  expectOutcomes({{"four times the floor", {policy, kUpload}, fourTimesTheFloor, std::nullopt},
                  {"reply just above the floor", {policy, 10}, justAbove, std::nullopt}});
}

// A peer that sends one plaintext byte per TLS record shows the socket some
// 23 bytes for each: the floor counts what was handed over, and a line not
// yet whole counts for nothing, while a real reply just above the floor and
// a server thinking after its session tickets go on.
TEST(LowSpeedRule, TlsRecordOverheadDoesNotCountTowardTheFloor) {
  const ExchangePolicy policy;
  const auto window = policy.lowSpeedWindow;
  const Script thinking = [](std::chrono::milliseconds t) {
    if (t >= 250s) return sealed(started(10, kHead + 10, 510 + kHead + 10, t >= 251s));
    return sealed(started(10, 0, t >= 300ms ? 510 : 0));
  };
  const Script justAbove = [](std::chrono::milliseconds t) {
    const std::uint64_t reply = at(270, t, 0ms, 60000);
    return sealed(started(10, reply, reply + reply / 8, reply == 60000));
  };
  expectOutcomes({
      {"status line in 1-byte records at 20 bytes a second",
       {policy, 10},
       [](auto t) { return sealed(started(10, 0, at(23 * 20, t))); },
       PaceLimit::LowSpeed,
       window,
       window + 2 * kStep},
      {"body in 1-byte records at 20 bytes a second",
       {policy, 10},
       [](auto t) { return sealed(started(10, kHead + at(20, t), 23 * (kHead + at(20, t)))); },
       PaceLimit::LowSpeed,
       window,
       window + 2 * kStep},
      {"reply just above the floor", {policy, 10}, justAbove, std::nullopt},
      {"session tickets, then thinking", {policy, 10}, thinking, std::nullopt},
  });
}

// A server that thinks before it answers moves nothing: that is for the
// no-progress limit, not the low-speed rule. So is one that sent a few bytes
// and then fell silent, as TLS session tickets and HTTP/2 settings do before
// a reply.
TEST(LowSpeedRule, SilentThinkingIsNotTrickling) {
  const ExchangePolicy policy;
  // Silent until `answers`, then the whole reply at once; `early` bytes came
  // at the socket first.
  auto thinking = [](std::chrono::milliseconds answers, std::uint64_t early) -> Script {
    return [=](std::chrono::milliseconds t) {
      if (t >= answers) return started(10, kHead + 10, early + kHead + 10, t >= answers + 1s);
      return started(10, 0, t >= 300ms ? early : 0);
    };
  };
  expectOutcomes({
      {"silent until just before the stall", {policy, 10}, thinking(295s, 0), std::nullopt},
      {"a few bytes, then thinking", {policy, 10}, thinking(250s, 10), std::nullopt},
      {"session tickets, then thinking", {policy, 10}, thinking(250s, 510), std::nullopt},
  });
}

// Nothing the client can hand over moves for the no-progress limit: it says
// whether bytes still came at the socket in the stall's second half.
TEST(LowSpeedRule, StallSaysWhetherBytesStillCame) {
  const ExchangePolicy policy;
  ExchangePolicy shortStall;
  shortStall.stallLimit = 20s;
  const auto stall = policy.stallLimit;
  expectOutcomes({
      {"silent for ever",
       {policy, 10},
       [](auto) { return started(10, 0, 0); },
       PaceLimit::Stall,
       stall,
       stall + 2 * kStep},
      {"a few bytes, then silent for ever",
       {policy, 10},
       [](auto t) { return started(10, 0, t >= 300ms ? 10 : 0); },
       PaceLimit::Stall,
       stall,
       stall + 2 * kStep},
      {"upload stopped halfway, socket uncounted",
       {shortStall, 1000},
       [](auto) { return started(500, 0, std::nullopt); },
       PaceLimit::Stall,
       20s,
       20s + 2 * kStep},
      // The stall comes before the first window ends.
      {"status line trickling at 20 bytes a second",
       {shortStall, 10},
       [](auto t) { return started(10, 0, at(20, t)); },
       PaceLimit::StallWhileTrickling,
       20s,
       20s + 2 * kStep},
  });
}

// However fast the bytes move, an exchange ends at its overall limit, which
// grows with the request body: the same slow upload fits the limit of its
// size and outlasts the limit without that share.
TEST(OverallLimit, ExchangeEndsAtItsLimitWhichGrowsWithTheBody) {
  const ExchangePolicy policy;
  ExchangePolicy noShare;
  noShare.overallLimitPerBodyKiB = 0ms;
  constexpr std::uint64_t kMiB = 1 << 20;
  // The body at `rate`, then the reply at once.
  auto upload = [](std::uint64_t bytes, std::uint64_t rate) -> Script {
    return [=](std::chrono::milliseconds t) {
      const std::uint64_t sent = at(rate, t, 0ms, bytes);
      return started(sent, sent == bytes ? kHead : 0, sent == bytes ? kHead : 0,
                     sent == bytes && t >= std::chrono::milliseconds(bytes * 1000 / rate) + 1s);
    };
  };
  expectOutcomes({
      {"reply above the floor",
       {policy, 0},
       [](auto t) { return started(0, kHead + at(4096, t), kHead + at(4096, t)); },
       PaceLimit::Overall,
       600s,
       600s + kStep},
      {"upload without its share",
       {noShare, kMiB},
       upload(kMiB, 1024),
       PaceLimit::Overall,
       600s,
       600s + kStep},
      {"upload with its share", {policy, kMiB}, upload(kMiB, 1024), std::nullopt},
      {"plugin package at 4 KiB/s", {policy, 5 * kMiB}, upload(5 * kMiB, 4096), std::nullopt},
  });
}

// The TCP connection and the TLS handshake each have a limit of their own,
// the handshake's from its start; a kept connection starts at once.
TEST(ConnectLimits, ConnectionAndHandshakeEachHaveTheirOwn) {
  const ExchangePolicy policy;
  const Script connecting = [](auto) { return Look{}; };
  const Script requestAt38 = [](std::chrono::milliseconds t) {
    return t >= 38s ? started(10, kHead, kHead, true) : Look{};
  };
  expectOutcomes({
      {"never connected", {policy, 10}, connecting, PaceLimit::Connect, 30s, 30s + kStep},
      {"handshake never done", {policy, 10, 5s}, connecting, PaceLimit::Handshake, 15s, 15s + kStep},
      {"connected at 29 s, handshake done at 38 s", {policy, 10, 29s}, requestAt38, std::nullopt},
  });
}

// libcurl's timers back up the overall limit and the sum of the connect and
// handshake limits; when one ends the exchange first, the phase names it.
TEST(ExchangePacer, BackstopNamesTheLimitItStandsFor) {
  const ExchangePolicy policy;
  ExchangePolicy shortOverall;
  shortOverall.overallLimit = 1s;
  shortOverall.overallLimitPerBodyKiB = 0ms;
  struct Case {
    const char* name;
    ExchangePolicy policy;
    std::optional<std::chrono::milliseconds> handshakeAt;
    bool requestStarted;
    std::chrono::milliseconds firedAt;
    PaceLimit limit;
  };
  const Case cases[] = {
      {"request under way", policy, 1s, true, 600s, PaceLimit::Overall},
      {"request under way, libcurl a little early", policy, 1s, true, 599999ms, PaceLimit::Overall},
      {"never connected", policy, std::nullopt, false, 40s, PaceLimit::Connect},
      {"handshake began early", policy, 20s, false, 40s, PaceLimit::Handshake},
      {"handshake began late", policy, 35s, false, 40s, PaceLimit::Connect},
      {"overall limit shorter than connecting", shortOverall, std::nullopt, false, 1s, PaceLimit::Overall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::chrono::steady_clock::time_point start{};
    std::chrono::milliseconds elapsed{0};
    ExchangePacer pacer(c.policy, [&] { return start + elapsed; });
    if (c.handshakeAt) {
      elapsed = *c.handshakeAt;
      pacer.handshakeStarting();
    }
    if (c.requestStarted) EXPECT_TRUE(pacer.keepGoing(started(0, 0, 0).progress));
    elapsed = c.firedAt;
    pacer.backstopFired();
    EXPECT_EQ(nameOf(pacer.fired()), nameOf(c.limit));
  }
  // A limit the pacer saw first stays the one.
  std::chrono::milliseconds elapsed{0};
  ExchangePacer pacer(policy, [&] { return std::chrono::steady_clock::time_point{} + elapsed; });
  elapsed = 31s;
  EXPECT_FALSE(pacer.keepGoing({}));
  elapsed = 600s;
  pacer.backstopFired();
  EXPECT_EQ(nameOf(pacer.fired()), "Connect");
  EXPECT_FALSE(pacer.keepGoing(started(0, 0, 0).progress));
}

// The texts that name each limit, with the exchange's own values; the
// overall limit's share for the body is rounded up to whole seconds.
TEST(ExchangePacer, TextsOfEveryLimit) {
  ExchangePolicy policy;
  ExchangePacer plain(policy);
  policy.overallLimitPerBodyKiB = 5ms;
  ExchangePacer withBody(policy);
  withBody.setBodyBytes(1025);
  const std::pair<std::string, std::string> texts[] = {
      {plain.describe(PaceLimit::Connect), "connection timeout: not connected within 30000 ms"},
      {plain.describe(PaceLimit::Handshake), "TLS handshake timeout: no handshake within 10000 ms"},
      {plain.describe(PaceLimit::Overall), "exchange too long: not done within 600 s, given up"},
      {withBody.describe(PaceLimit::Overall), "exchange too long: not done within 601 s, given up"},
      {plain.describe(PaceLimit::LowSpeed),
       "transfer too slow: fewer than 256 bytes a second over 30 s, given up"},
      {plain.describe(PaceLimit::StallWhileTrickling),
       "transfer too slow: fewer than 1 byte a second over 300 s, given up"},
      {plain.describe(PaceLimit::Stall), "no byte moved for 300 s, the server does not answer"},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace kiv::net
