#include "net/curl/reply_outcome.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/text.hpp"

namespace kiv::net::curl {

Result<Response> collectReply(CURLcode rc, Exchange& exchange, const CurlTransportOptions& options) {
  Transfer& transfer = exchange.transfer;
  if (transfer.tooLarge) {
    return fail(
        fmt::format("the reply is larger than {} MiB, the most that is read", options.maxReplyBytes >> 20));
  }
  const ExchangePolicy& policy = options.exchange;
  if (transfer.handshakeTimedOut) {
    return fail(
        fmt::format("TLS handshake timeout: no handshake within {} ms", policy.handshakeLimit.count()));
  }
  if (transfer.connectTimedOut) {
    return fail(fmt::format("connection timeout: not connected within {} ms", policy.connectLimit.count()));
  }
  // libcurl's own timeout is the same limit, as a backstop to onProgress.
  if (transfer.pastOverallLimit ||
      (rc == CURLE_OPERATION_TIMEDOUT &&
       std::string_view(exchange.errorText).starts_with("Operation timed out"))) {
    return fail(fmt::format("exchange too long: not done within {} s, given up",
                            std::chrono::ceil<std::chrono::seconds>(transfer.overallLimit).count()));
  }
  if (transfer.tooSlow) {
    return fail(fmt::format("transfer too slow: fewer than {} bytes a second over {} s, given up",
                            policy.lowSpeedBytesPerSecond, policy.lowSpeedWindow.count()));
  }
  // libcurl's text for its speed limit, which counts only whole lines and
  // body: "nothing moved", unless the socket still saw bytes in the second
  // half of the stall (the first may hold what came with the handshake).
  if (rc == CURLE_OPERATION_TIMEDOUT &&
      std::string_view(exchange.errorText).starts_with("Operation too slow")) {
    if (transfer.lastReceived &&
        2 * (std::chrono::steady_clock::now() - *transfer.lastReceived) < policy.stallLimit) {
      return fail(fmt::format("transfer too slow: fewer than 1 byte a second over {} s, given up",
                              policy.stallLimit.count()));
    }
    return fail(fmt::format("no byte moved for {} s, the server does not answer", policy.stallLimit.count()));
  }
  if (rc != CURLE_OK) {
    std::string message =
        exchange.errorText[0] != '\0' ? std::string(exchange.errorText) : curl_easy_strerror(rc);
    // The reply had begun: the caller gets it and learns that the body broke off.
    if (!transfer.headersDone || transfer.response.status == 0) return fail(message);
    transfer.response.bodyReadFailed = true;
    transfer.response.bodyError = message;
  }
  if (exchange.offerGzip && transfer.response.header("Content-Encoding")) {
    // The body was decoded: its coding and encoded length no longer describe it.
    std::erase_if(transfer.response.headers, [](const Header& header) {
      return equalsIgnoreCase(header.name, "Content-Encoding") ||
             equalsIgnoreCase(header.name, "Content-Length");
    });
  }
  return std::move(transfer.response);
}

}  // namespace kiv::net::curl
