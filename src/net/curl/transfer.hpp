#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/exchange_pacer.hpp"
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
  // The pacing limits; the reply's header bytes so far count as handed over.
  ExchangePacer pacer;
  std::uint64_t headerBytes = 0;
  // What the connection's socket has received since the request went out:
  // libcurl shows the reply only line by line, so a peer that trickles inside
  // its status line would otherwise look like one that has not begun.
  const std::vector<int>* sockets = nullptr;  // the handle's open sockets
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::optional<std::uint64_t> socketBaseline;
  bool socketUncounted = false;  // the kernel cannot tell: header lines and body only
  std::uint64_t socketReceived = 0;
  bool tlsBegun = false;  // a TLS handshake began for this exchange, to the origin or a proxy

  explicit Transfer(const ExchangePolicy& policy) : pacer(policy) {}

  // False when `count` more bytes would pass the bound.
  bool take(size_t count) {
    received += count;
    tooLarge = received > maxReplyBytes;
    return !tooLarge;
  }
};

}  // namespace kiv::net::curl
