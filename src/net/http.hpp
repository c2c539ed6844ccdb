#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/reply_budgets.hpp"
#include "util/error.hpp"
#include "util/peer_text.hpp"
#include "util/reply_budget.hpp"
#include "util/x509.hpp"

namespace kiv::net {

struct Header {
  std::string name;
  std::string value;
};

// A header of a reply: its value is the peer's text.
struct ReplyHeader {
  std::string name;
  PeerText value;
};

// A body sent from an open file: its first `length` bytes, read at their
// offsets (pread), so that neither the descriptor's position nor a later
// change at the file's name alters what goes out, and a repeated request sends
// the same bytes again. The descriptor stays its owner's, who keeps it open
// for as long as the request may be sent.
struct FileBody {
  int fd = -1;
  std::uint64_t length = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // When set, the body is streamed from this file with chunked transfer coding
  // instead of `body` (the plugin upload); it is never loaded whole.
  std::optional<FileBody> bodyFile;
  // Set by the client when a redirect took the request away from the origin
  // (scheme, host and port) of the request that started the exchange: the
  // layers then add no credentials to it.
  bool redirectedElsewhere = false;
  // What the reply may cost (net/reply_budgets.hpp); it follows redirects.
  ReplyBudget budget = budget::kDefault;

  // Replaces any header of that name (case-insensitive).
  void setHeader(std::string_view name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  int status = 0;
  PeerText reason;  // "Not Found"
  std::string protocol = "HTTP/1.1";
  std::vector<ReplyHeader> headers;
  PeerText body;
  bool bodyReadFailed = false;  // the body could not be read whole
  std::string bodyError;        // why, when bodyReadFailed
  // The URL that gave this reply and the budget its request set, filled in by
  // HttpClient: a parse of the body is bounded by it and names both.
  std::string url;
  ReplyBudget budget = budget::kDefault;

  // First header of that name (case-insensitive).
  std::optional<PeerText> header(std::string_view name) const;
  // Code, blank, reason phrase: "404 Not Found".
  PeerText statusText() const;
  // The body as a document to parse within the budget.
  PeerDocument document() const { return {body.bytes(), url, budget.values}; }
};

// One layer of the HTTP chain: the sending transport, the tracing layer, the
// authorising layer.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> roundTrip(const Request& request) = 0;
};

// A client is its chain's outermost layer; it keeps its connection alive
// between requests. It follows redirects itself, so that every hop passes the
// whole chain again (traced, and authorised only towards the first origin).
class HttpClient {
 public:
  static constexpr int kMaxRedirects = 10;

  explicit HttpClient(std::shared_ptr<RoundTripper> transport) : transport_(std::move(transport)) {}
  // Errors read like `Post "https://host/path": cause`, the cause kept.
  Result<Response> send(const Request& request);
  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }
  void setTransport(std::shared_ptr<RoundTripper> transport) { transport_ = std::move(transport); }

 private:
  std::shared_ptr<RoundTripper> transport_;
};

struct CurlTransportOptions;

// A traced client whose trusted roots are the system's plus `cert` (system
// roots only when `cert` is null).
Result<std::shared_ptr<HttpClient>> newClientWithTrustCert(const X509Ptr& cert);
// The same with transport settings of the caller's.
Result<std::shared_ptr<HttpClient>> newClientWithTrustCert(const X509Ptr& cert,
                                                           const CurlTransportOptions& options);
// The same, with the bearer-token layer outermost.
Result<std::shared_ptr<HttpClient>> newDrovikClientWithTrustCert(const X509Ptr& cert,
                                                                 const std::string& accessToken);
// The bearer-token layer over the chain of an existing client: the new client
// shares that client's connection (the login's, so a session costs one TLS
// handshake).
Result<std::shared_ptr<HttpClient>> newDrovikClientOver(const HttpClient& base,
                                                        const std::string& accessToken);

}  // namespace kiv::net
