// Drovik's XML and JSON replies, as every operation of a session reads them.
// The first byte picks the operation, the second the status and content type;
// the rest is the body, and its first line also goes out as a "Link" header.
// Seeds are small, as real replies are: the size limits (64 KiB links, ids
// nested far too deep) are unit tests, where one run of each costs little;
// as seeds they made every mutation slow and this parser the least fuzzed.
#include "drovik/account.hpp"
#include "drovik/extension.hpp"
#include "drovik/extension_cloud.hpp"
#include "drovik/plugin.hpp"
#include "drovik/session.hpp"
#include "fuzz/fuzz_support.hpp"
#include "net/auth_transport.hpp"
#include "util/peer_text.hpp"

namespace {
class ReplyTransport : public kiv::net::RoundTripper {
 public:
  kiv::Result<kiv::net::Response> roundTrip(const kiv::net::Request&) override { return reply; }
  kiv::net::Response reply;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const int kStatuses[] = {200, 201, 202, 204, 301, 400, 401, 404, 500};
  static const char* const kTypes[] = {"application/json;version=39.0", "application/*+xml;version=39.0",
                                       "text/html", ""};
  auto transport = std::make_shared<ReplyTransport>();
  transport->reply.status = kStatuses[data[1] % std::size(kStatuses)];
  transport->reply.reason = kiv::PeerText("Reason");
  std::string_view body = kiv::fuzz::asText(data + 2, size - 2);
  transport->reply.body = kiv::PeerText(body);
  if (const char* type = kTypes[(data[1] / 16) % std::size(kTypes)]; *type != '\0') {
    transport->reply.headers.push_back({"Content-Type", kiv::PeerText(type)});
  }
  transport->reply.headers.push_back({"Link", kiv::PeerText(body.substr(0, body.find('\n')))});

  kiv::drovik::DrovikSession session;
  session.AccessToken = "token";
  session.URL = "https://drovik.test";
  session.PluginName = kiv::drovik::kPluginName;
  // The replies straight from the transport: the tracing layer's dumps and
  // masking have a target of their own (mask_secrets) and cost more than
  // the parsers fuzzed here.
  session.drovikClient = std::make_shared<kiv::net::HttpClient>(transport);
  switch (data[0] % 8) {
    case 0:
      (void)kiv::drovik::GetDrovikUser(session, "kiv-svc");
      break;
    case 1:
      (void)kiv::drovik::GetRoleHerfByName(session, kiv::PeerText("System Administrator"));
      break;
    case 2:
      (void)kiv::drovik::QuerySystemAMQP(session);
      break;
    case 3:
      (void)kiv::drovik::QueryKivExtension(session);
      break;
    case 4:
      (void)kiv::drovik::QueryKivExtensionCloud(session);
      break;
    case 5:
      (void)kiv::drovik::requestKivExtensionToken(session, kiv::drovik::kKivExtensionVersion);
      break;
    case 6:
      (void)kiv::drovik::createKivExtensionCloud(session, kiv::drovik::kKivExtensionVersion);
      break;
    default:
      // Both readers of the UI extension replies: the plugin list and the registration.
      (void)kiv::drovik::QueryPlugin(session);
      (void)kiv::drovik::postExtension(session, "{}");
      break;
  }
  return 0;
}
