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
  // While a request body is being sent, or once the reply has begun, every
  // window of this length must move at least this many bytes a second on
  // average: a peer that trickles is given up within one window, while a
  // slow but real link (a few KiB/s) is far above the floor.
  std::uint64_t lowSpeedBytesPerSecond = 256;
  std::chrono::seconds lowSpeedWindow{30};

  bool operator==(const ExchangePolicy&) const = default;
};

}  // namespace kiv::net
