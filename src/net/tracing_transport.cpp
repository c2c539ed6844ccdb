#include "net/tracing_transport.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>

#include "log/log.hpp"
#include "net/wire.hpp"
#include "util/goquote.hpp"

namespace kiv::net {
namespace {

// The head with the body when the whole dump fits the limit, the head alone
// otherwise; the body is masked only when it is kept.
std::string fitDump(const std::string& head, std::uint64_t bodySize, std::int64_t sizeLimit,
                    const std::function<std::optional<std::string>()>& readBody) {
  // The unmasked sizes are compared, and equality still fits: with a limit of 1000, a 200-byte
  // head keeps an 800-byte body and drops one of 801.
  if (head.size() + bodySize > static_cast<std::uint64_t>(sizeLimit)) return maskSensitiveHeaders(head);
  std::optional<std::string> body = readBody();
  if (!body) return "";
  // The body is masked by itself first, because with the head in front it would no longer parse as
  // XML or JSON.
  return maskSensitiveHeaders(head + maskBodySecrets(*body));
}

// The body's bytes as they go out: read at their offsets, so that the trace
// neither moves the descriptor nor sees other bytes than the transport sends.
std::optional<std::string> readWhole(const FileBody& body) {
  std::string data(static_cast<std::size_t>(body.length), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(body.fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return data;
}

}  // namespace

std::string TracingTransport::dumpRequest(const Request& request) const {
  std::string head = requestHead(request);
  if (!request.bodyFile) {
    return fitDump(head, request.body.size(), sizeLimit_, [&] { return request.body; });
  }
  // A streamed file is loaded only when it fits the dump.
  return fitDump(head, request.bodyFile->length, sizeLimit_, [&] { return readWhole(*request.bodyFile); });
}

std::string TracingTransport::dumpResponse(const Response& response) const {
  if (response.bodyReadFailed) return "";
  return fitDump(responseHead(response), response.body.size(), sizeLimit_,
                 [&] { return response.body.bytes(); });
}

Result<Response> TracingTransport::roundTrip(const Request& request) {
  log::sinfo(fmt::format("Sending HTTP request: {}", goQuote(dumpRequest(request))));
  auto response = r_->roundTrip(request);
  // A failed exchange logs no second line; its error goes back to the caller as it is.
  if (response) log::sinfo(fmt::format("Received HTTP response: {}", goQuote(dumpResponse(*response))));
  return response;
}

Result<std::shared_ptr<TracingTransport>> newTracingTransport(std::shared_ptr<RoundTripper> r,
                                                              std::int64_t sizeLimit) {
  if (!r) return fail("RoundTripper is empty");
  if (!log::ready()) return fail("logger is not initialized");
  return std::make_shared<TracingTransport>(std::move(r), sizeLimit);
}

}  // namespace kiv::net
