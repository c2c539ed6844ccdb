#include "net/curl/pacing.hpp"

#include <cstdint>
#include <optional>

#include "net/curl/sockets.hpp"
#include "net/curl/transfer.hpp"
#include "net/exchange_pacer.hpp"
#include "util/text.hpp"

namespace kiv::net::curl {
namespace {

// What has come in since the request went out, by the socket's count; unset
// where the kernel keeps none. The first look after the request is the base.
std::optional<std::uint64_t> receivedSinceRequest(Transfer& transfer) {
  if (transfer.socketUncounted) return std::nullopt;
  std::optional<std::uint64_t> now = socketBytesReceived(transfer.socket);
  if (!transfer.socketBaseline) {
    transfer.socketBaseline = now;
    transfer.socketUncounted = !now;
  } else if (now && *now >= *transfer.socketBaseline) {
    transfer.socketReceived = *now - *transfer.socketBaseline;
  }
  if (transfer.socketUncounted) return std::nullopt;
  return transfer.socketReceived;
}

// A kept connection shakes no hands for this exchange: its URL tells.
bool sealed(Transfer& transfer) {
  if (transfer.tlsBegun) return true;
  const char* scheme = nullptr;
  curl_easy_getinfo(transfer.handle, CURLINFO_SCHEME, &scheme);
  return scheme == nullptr || !equalsIgnoreCase(scheme, "http");
}

std::uint64_t count(curl_off_t bytes) { return bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0; }

}  // namespace

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(user);
  curl_off_t requestStarted = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_PRETRANSFER_TIME_T, &requestStarted);
  ExchangeProgress progress;
  progress.requestStarted = requestStarted != 0;  // kept connections start at once
  progress.sent = count(ulnow);
  progress.delivered = count(dlnow) + transfer->headerBytes;
  if (progress.requestStarted) {
    progress.received = receivedSinceRequest(*transfer);
    progress.sealed = sealed(*transfer);
  }
  return transfer->pacer.keepGoing(progress) ? 0 : 1;
}

}  // namespace kiv::net::curl
