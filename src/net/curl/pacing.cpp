#include "net/curl/pacing.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "net/curl/sockets.hpp"
#include "net/curl/transfer.hpp"

namespace kiv::net::curl {
namespace {

// Ends a TCP connection or a TLS handshake that takes longer than its own
// limit, and an exchange that trickles.
bool connectingTooLong(Transfer& transfer) {
  auto now = std::chrono::steady_clock::now();
  if (transfer.handshakeStarted) {
    transfer.handshakeTimedOut = now - *transfer.handshakeStarted > transfer.policy.handshakeLimit;
  } else {
    transfer.connectTimedOut = now - transfer.started > transfer.policy.connectLimit;
  }
  return transfer.handshakeTimedOut || transfer.connectTimedOut;
}

// What has come in since the request went out: the socket's count where the
// kernel keeps one, else the header lines and body libcurl has handed over.
curl_off_t receivedSinceRequest(Transfer& transfer, curl_off_t dlnow) {
  if (!transfer.socketUncounted) {
    std::optional<std::uint64_t> now = socketBytesReceived(transfer.socket);
    if (!transfer.socketBaseline) {
      transfer.socketBaseline = now;
      transfer.socketUncounted = !now;
    } else if (now && *now >= *transfer.socketBaseline) {
      transfer.socketReceived = static_cast<curl_off_t>(*now - *transfer.socketBaseline);
    }
  }
  if (transfer.socketUncounted) return dlnow + static_cast<curl_off_t>(transfer.headerBytes);
  return transfer.socketReceived;
}

// A server that thinks before it answers moves nothing and is left to the
// no-progress limit; bytes that do move, while the body goes out or from the
// reply's first byte on, must keep up the floor over every window.
bool tricklingTooSlowly(Transfer& transfer, curl_off_t dlnow, curl_off_t ulnow) {
  auto now = std::chrono::steady_clock::now();
  const curl_off_t received = receivedSinceRequest(transfer, dlnow);
  if (received > 0 && (!transfer.lastReceived || received > transfer.receivedSeen)) {
    transfer.lastReceived = now;
    transfer.receivedSeen = received;
  }
  const bool sending = ulnow < transfer.bodySize;
  const bool replying = received > 0 || transfer.headerBytes > 0;
  if (!sending && !replying) {
    transfer.windowStarted.reset();
    return false;
  }
  const curl_off_t moved = ulnow + received;
  if (!transfer.windowStarted) {
    transfer.windowStarted = now;
    transfer.movedAtWindowStart = moved;
    return false;
  }
  const auto window = transfer.policy.lowSpeedWindow;
  if (now - *transfer.windowStarted < window) return false;
  const auto floor = static_cast<curl_off_t>(transfer.policy.lowSpeedBytesPerSecond *
                                             static_cast<std::uint64_t>(window.count()));
  // Before its first header line, a server may send a few bytes and then
  // think (TLS session tickets, HTTP/2 settings): a window whose bytes all
  // came in its first half is a server that fell silent, not one that trickles.
  const bool fellSilent =
      !sending && transfer.headerBytes == 0 &&
      (!transfer.lastReceived || 2 * (*transfer.lastReceived - *transfer.windowStarted) < window);
  if (moved - transfer.movedAtWindowStart < floor && !fellSilent) {
    transfer.tooSlow = true;
    return true;
  }
  transfer.windowStarted = now;
  transfer.movedAtWindowStart = moved;
  return false;
}

}  // namespace

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - transfer->started > transfer->overallLimit) {
    transfer->pastOverallLimit = true;
    return 1;
  }
  curl_off_t requestStarted = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_PRETRANSFER_TIME_T, &requestStarted);
  if (requestStarted == 0) return connectingTooLong(*transfer) ? 1 : 0;  // kept connections start at once
  return tricklingTooSlowly(*transfer, dlnow, ulnow) ? 1 : 0;
}

}  // namespace kiv::net::curl
