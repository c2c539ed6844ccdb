#include "net/curl/request_setup.hpp"

#include <string>

#include "net/curl/pacing.hpp"
#include "net/curl/reply_reader.hpp"
#include "net/curl/sockets.hpp"
#include "net/proxy_environment.hpp"
#include "net/wire.hpp"
#include "util/text.hpp"

namespace kiv::net::curl {
namespace {

void append(HeaderList& list, const std::string& line) {
  if (curl_slist* grown = curl_slist_append(list.get(), line.c_str()); grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }
}

}  // namespace

void setConnection(OptionSetter& set, Exchange& exchange, const CurlTransportOptions& options,
                   std::vector<int>& sockets) {
  set(CURLOPT_ERRORBUFFER, exchange.errorText);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NOPROXY, noProxyList().c_str());  // libcurl keeps a copy of every string option
  // The sum, as a backstop to the two limits of onProgress. libcurl's own
  // low-speed limit stays off: the pacer decides when nothing moved.
  const ExchangePolicy& policy = options.exchange;
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((policy.connectLimit + policy.handshakeLimit).count()));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, &exchange.transfer);
  set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &sockets);
  set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, &sockets);  // kept by each connection: it lives as long as the handle
  set(CURLOPT_PREREQFUNCTION, onPrerequest);
  set(CURLOPT_PREREQDATA, &exchange.transfer);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_MAXCONNECTS, 100L);
  set(CURLOPT_MAXAGE_CONN, 90L);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &exchange.transfer);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &exchange.transfer);
  for (const std::string& entry : options.resolve) append(exchange.pinned, entry);
  if (exchange.pinned) set(CURLOPT_RESOLVE, exchange.pinned.get());
}

void setMethodAndBody(OptionSetter& set, Exchange& exchange, const Request& request) {
  set(CURLOPT_URL, request.url.c_str());
  if (request.bodyFile) {
    exchange.bodyFile = FileBodyReader{*request.bodyFile, 0};
    exchange.transfer.pacer.setBodyBytes(request.bodyFile->length);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, onReadFile);
    set(CURLOPT_READDATA, &exchange.bodyFile);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
             request.method == "PATCH") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.data());  // not copied: the request outlives the exchange
    exchange.transfer.pacer.setBodyBytes(request.body.size());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

void setHeaders(OptionSetter& set, Exchange& exchange, const Request& request) {
  exchange.offerGzip = !request.header("Accept-Encoding");
  auto add = [&](const std::string& line) { append(exchange.headers, line); };
  for (const Header& header : outgoingHeaders(request)) {
    // Offered through CURLOPT_ACCEPT_ENCODING, so that libcurl decodes the reply.
    if (exchange.offerGzip && equalsIgnoreCase(header.name, "Accept-Encoding")) continue;
    // libcurl chunks a body of unknown size itself on HTTP/1.1 and must not
    // send this header on HTTP/2, where it is forbidden.
    if (equalsIgnoreCase(header.name, "Transfer-Encoding")) continue;
    add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!request.header("Accept")) add("Accept:");
  if (!request.header("Content-Type")) add("Content-Type:");
  add("Expect:");
  set(CURLOPT_HTTPHEADER, exchange.headers.get());
  if (exchange.offerGzip) set(CURLOPT_ACCEPT_ENCODING, "gzip");
}

}  // namespace kiv::net::curl
