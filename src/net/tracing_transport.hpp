#pragma once

#include <cstdint>
#include <memory>

#include "net/http.hpp"
#include "net/masking.hpp"

namespace kiv::net {

// Logs every request before it is sent and every response that comes back,
// as they go on the wire, credentials masked. A dump longer than `sizeLimit`
// bytes is logged without its body; the body still travels whole.
class TracingTransport : public RoundTripper {
 public:
  TracingTransport(std::shared_ptr<RoundTripper> r, std::int64_t sizeLimit)
      : r_(std::move(r)), sizeLimit_(sizeLimit) {}
  Result<Response> roundTrip(const Request& request) override;

  // The masked texts that roundTrip logs; empty when the dump fails.
  std::string dumpRequest(const Request& request) const;
  std::string dumpResponse(const Response& response) const;

 private:
  std::shared_ptr<RoundTripper> r_;
  std::int64_t sizeLimit_;
};

// Fails with "RoundTripper is empty" without `r`, and with "logger is not
// initialized" before the process log is set up.
Result<std::shared_ptr<TracingTransport>> newTracingTransport(std::shared_ptr<RoundTripper> r,
                                                              std::int64_t sizeLimit);

}  // namespace kiv::net
