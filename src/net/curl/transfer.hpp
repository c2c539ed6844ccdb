#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/exchange_policy.hpp"
#include "net/http.hpp"

namespace kiv::net::curl {

// What one transfer collects while libcurl runs.
struct Transfer {
  Response response;
  bool headersDone = false;
  CURL* handle = nullptr;
  std::uint64_t received = 0;  // header and body bytes
  std::uint64_t maxReplyBytes = 0;
  bool tooLarge = false;
  X509* trustCert = nullptr;
  // Connecting: libcurl's connect limit covers TCP and TLS together, so each
  // has its own here. The handshake begins when libcurl sets up TLS.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> handshakeStarted;
  bool connectTimedOut = false;
  bool handshakeTimedOut = false;
  // The low-speed rule: the size of the request body, the reply's header
  // bytes so far, and the window being measured.
  ExchangePolicy policy;
  curl_off_t bodySize = 0;
  std::uint64_t headerBytes = 0;
  std::optional<std::chrono::steady_clock::time_point> windowStarted;
  curl_off_t movedAtWindowStart = 0;
  bool tooSlow = false;
  // The whole exchange; its share for the body is added once its size is known.
  std::chrono::milliseconds overallLimit{0};
  bool pastOverallLimit = false;
  // What the connection's socket has received since the request went out:
  // libcurl shows the reply only line by line, so a peer that trickles inside
  // its status line would otherwise look like one that has not begun.
  const std::vector<int>* sockets = nullptr;  // the handle's open sockets
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::optional<std::uint64_t> socketBaseline;
  bool socketUncounted = false;  // the kernel cannot tell: header lines and body only
  curl_off_t socketReceived = 0;
  curl_off_t receivedSeen = 0;
  std::optional<std::chrono::steady_clock::time_point> lastReceived;

  // False when `count` more bytes would pass the bound.
  bool take(size_t count) {
    received += count;
    tooLarge = received > maxReplyBytes;
    return !tooLarge;
  }
};

}  // namespace kiv::net::curl
