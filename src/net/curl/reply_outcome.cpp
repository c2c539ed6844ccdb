#include "net/curl/reply_outcome.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "net/exchange_pacer.hpp"
#include "util/peer_text.hpp"
#include "util/text.hpp"

namespace kiv::net::curl {
namespace {

// "32 MiB", or "256 KiB" for a size that is no whole number of MiB.
std::string sizeText(std::uint64_t bytes) {
  if (bytes % (std::uint64_t{1024} * 1024) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} KiB", bytes >> 10);
}

}  // namespace

Result<Response> collectReply(CURLcode rc, Exchange& exchange) {
  Transfer& transfer = exchange.transfer;
  if (transfer.tooLarge) {
    return fail(
        fmt::format("the reply is larger than {}, the most that is read", sizeText(transfer.maxReplyBytes)));
  }
  // libcurl's own timers are backstops to the pacer's limits.
  if (rc == CURLE_OPERATION_TIMEDOUT) transfer.pacer.backstopFired();
  if (std::optional<PaceLimit> limit = transfer.pacer.fired()) return fail(transfer.pacer.describe(*limit));
  if (rc != CURLE_OK) {
    // libcurl's text may quote the server: the subject name of a certificate
    // that does not match the host is the certificate's to choose.
    const std::string message = fmt::format(
        "{}", PeerText(exchange.errorText[0] != '\0' ? exchange.errorText : curl_easy_strerror(rc)));
    // The reply had begun: the caller gets it and learns that the body broke off.
    if (!transfer.headersDone || transfer.response.status == 0) return fail(message);
    transfer.response.bodyReadFailed = true;
    transfer.response.bodyError = message;
  }
  if (exchange.offerGzip && transfer.response.header("Content-Encoding")) {
    // The body was decoded: its coding and encoded length no longer describe it.
    std::erase_if(transfer.response.headers, [](const ReplyHeader& header) {
      return equalsIgnoreCase(header.name, "Content-Encoding") ||
             equalsIgnoreCase(header.name, "Content-Length");
    });
  }
  return std::move(transfer.response);
}

}  // namespace kiv::net::curl
