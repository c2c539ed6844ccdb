/*
 * Wraps another transport and logs both sides of an exchange around a single call to it. Each dump
 * starts from a head built by the wire functions, goes through one helper that decides whether the
 * body joins it and masks the result, and is quoted into a log line. The request itself is passed
 * on as it came, and a dump that fails does not stop it.
 */
#include "net/tracing_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "log/log.hpp"
#include "net/wire.hpp"
#include "util/goquote.hpp"
#include "util/read_file.hpp"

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

std::optional<std::string> readWhole(const std::filesystem::path& path, std::int64_t limit) {
  // The bound holds again here, since the file can grow after it was measured; the clamp keeps a
  // negative limit from becoming a huge size_t.
  auto data = readRegularFile(path.string(), static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)), {},
                              FinalLink::Follow, Links::Any);
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

std::string TracingTransport::dumpRequest(const Request& request) const {
  std::string head = requestHead(request);
  if (!request.bodyFile) {
    return fitDump(head, request.body.size(), sizeLimit_, [&] { return request.body; });
  }
  // A streamed file is measured, not loaded: only a file that fits is read.
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(*request.bodyFile, ec);
  if (ec) return "";
  return fitDump(head, size, sizeLimit_, [&] { return readWhole(*request.bodyFile, sizeLimit_); });
}

std::string TracingTransport::dumpResponse(const Response& response) const {
  if (response.bodyReadFailed) return "";
  return fitDump(responseHead(response), response.body.size(), sizeLimit_, [&] { return response.body; });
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
