#pragma once

#include <chrono>
#include <cstdint>

namespace kiv::net {

// How long any exchange with a peer may take, for every transport: the HTTP
// client, the certificate fetch and the broker connection all take their
// limits from here, so that no way out of the process waits for ever however
// slowly the other end talks.
struct ExchangePolicy {
  // The TCP connection, then the TLS handshake on top of it.
  std::chrono::milliseconds connectLimit{std::chrono::seconds(30)};
  std::chrono::milliseconds handshakeLimit{std::chrono::seconds(10)};
  // An exchange in which no byte moves for this long is given up. Long, since
  // a working server may think for a while before its reply begins.
  std::chrono::seconds stallLimit{300};
  // While a request body is being sent, or from the reply's first byte on,
  // every window of this length must move at least this many bytes a second
  // on average: a peer that trickles is given up within one window, while a
  // slow but real link (a few KiB/s) is far above the floor.
  std::uint64_t lowSpeedBytesPerSecond = 256;
  std::chrono::seconds lowSpeedWindow{30};
  // However the bytes move, one exchange ends within this, plus `perBodyKiB`
  // for every KiB of request body; just above the floor, a reply of the
  // largest size read would otherwise take a day and a half. Ten minutes
  // hold the connection and handshake (40 s), a server thinking up to the
  // no-progress limit (300 s), and still some hundred KiB of reply at a slow
  // link of 2 KiB/s, where real replies are a few KiB. A body goes out at a
  // quarter of a 4 KiB/s link: a 5 MiB plugin package needs 21 minutes
  // there and is given 95.
  std::chrono::seconds overallLimit{600};
  std::chrono::milliseconds overallLimitPerBodyKiB{1000};

  // The overall limit of an exchange whose request body has `bodyBytes`.
  std::chrono::milliseconds overallLimitFor(std::uint64_t bodyBytes) const {
    const auto kib = static_cast<std::chrono::milliseconds::rep>((bodyBytes + 1023) / 1024);
    return overallLimit + overallLimitPerBodyKiB * kib;
  }

  bool operator==(const ExchangePolicy&) const = default;
};

}  // namespace kiv::net
