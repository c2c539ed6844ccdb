#include "net/curl/reply_outcome.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "net/exchange_pacer.hpp"
#include "util/text.hpp"

namespace kiv::net::curl {

Result<Response> collectReply(CURLcode rc, Exchange& exchange, const CurlTransportOptions& options) {
  Transfer& transfer = exchange.transfer;
  if (transfer.tooLarge) {
    return fail(
        fmt::format("the reply is larger than {} MiB, the most that is read", options.maxReplyBytes >> 20));
  }
  // libcurl's own timers are backstops to the pacer's limits.
  if (rc == CURLE_OPERATION_TIMEDOUT) transfer.pacer.backstopFired();
  if (std::optional<PaceLimit> limit = transfer.pacer.fired()) return fail(transfer.pacer.describe(*limit));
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
