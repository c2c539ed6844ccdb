#include "net/curl_transport.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "net/curl/exchange.hpp"
#include "net/curl/reply_outcome.hpp"
#include "net/curl/request_setup.hpp"
#include "net/curl/trust.hpp"
#include "net/curl_option_setter.hpp"
#include "net/transport_error_kind.hpp"

namespace kiv::net {
namespace {

void initCurlOnce() {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;
}

}  // namespace

Result<std::shared_ptr<CurlTransport>> CurlTransport::create(X509Ptr trustCert,
                                                             CurlTransportOptions options) {
  initCurlOnce();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return fail("failed to create HTTP transport");
  return std::shared_ptr<CurlTransport>(new CurlTransport(handle, std::move(trustCert), std::move(options)));
}

CurlTransport::CurlTransport(CURL* handle, X509Ptr trustCert, CurlTransportOptions options)
    : handle_(handle), trustCert_(std::move(trustCert)), options_(std::move(options)) {}

CurlTransport::~CurlTransport() { curl_easy_cleanup(handle_); }

Result<Response> CurlTransport::roundTrip(const Request& request) {
  // Resetting keeps the handle's live connections and TLS sessions.
  curl_easy_reset(handle_);
  curl::Exchange exchange(handle_, options_, trustCert_.get(), sockets_);
  // The exchange's own budget, within the transport's ceiling; libcurl hands
  // over a gzip body as it decodes it, so decoding stops there too.
  exchange.transfer.maxReplyBytes = std::min(options_.maxReplyBytes, request.budget.bytes);
  OptionSetter set(handle_);
  curl::setConnection(set, exchange, options_, sockets_);
  curl::setTrustedRoots(set, exchange, options_, trustCert_ != nullptr);
  curl::setMethodAndBody(set, exchange, request);
  // The overall limit, as a backstop to the pacer's.
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.transfer.pacer.overallLimit().count()));
  curl::setHeaders(set, exchange, request);
  if (auto allSet = set.status(); !allSet) return fail(allSet.error());
  const CURLcode rc = curl_easy_perform(handle_);
  auto reply = curl::collectReply(rc, exchange);
  if (!reply) return fail(std::move(reply.error()).withKind(transportErrorKind(rc)));
  return reply;
}

}  // namespace kiv::net
