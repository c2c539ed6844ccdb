#pragma once

#include <regex.h>
#include <optional>
#include <string>

#include "drovik/session.hpp"
#include "util/error.hpp"

// The Lumtra extension in Drovik's extension service (the AMQP transport):
// Drovik's AMQP settings, the registration and its API filters.
namespace kiv::drovik {

// Drovik's AMQP settings, as texts.
struct SystemExtension {
  std::string AmqpHost;
  std::string AmqpPort;
  std::string AmqpUsername;
  std::string AmqpExchange;
  std::string AmqpVHost;
  std::string AmqpUseSSL;
  std::string AmqpSslAcceptAll;
  std::string AmqpPrefix;
};

// A registration found by QueryKivExtension; `href` is empty when there is none.
struct KivExtensionRecord {
  PeerText href;
  bool enabled = false;
};

inline constexpr const char* kKivExtensionName = "Lumtra";
inline constexpr const char* kKivExtensionNamespace = "com.tarsel.drovik.kiv";
inline constexpr const char* kKivApiFilter = "/api/kiv/v1/.*";
inline constexpr const char* kServiceContentType = "application/vnd.tarsel.admin.service+xml";
// The namespace of Drovik's extension documents.
inline constexpr const char* kExtensionXmlNamespace = "http://www.tarsel.com/drovik/extension/v1.5";

// The URL of an extension service, its UUID in the first group; one trailing
// lower-case segment ("/apifilters") may follow. Compiled once, on first use,
// so that commands that never need it do not pay for it at start-up. A POSIX
// expression: std::regex recurses once per character, and a long URL in a
// reply would overflow the stack.
const regex_t& ExtUUIDInURL();
// The UUID that ExtUUIDInURL finds at the end of `url`.
std::optional<std::string> extUUIDFromURL(const std::string& url);

Result<SystemExtension> QuerySystemAMQP(const DrovikSession& session);

// The first registration in namespace "com.tarsel.drovik.kiv". A refused
// query counts as none found.
Result<KivExtensionRecord> QueryKivExtension(const DrovikSession& session);

// Registers the extension enabled and gives the new service's UUID.
Result<std::string> CreateKivExtension(const DrovikSession& session, const std::string& exchange,
                                       const std::string& routeKey);

// Disables the registration at `url` when `enabled`, then deletes it. Only
// transport failures are errors; refusals are logged.
Status DeleteKivExtension(const DrovikSession& session, const std::string& url, bool enabled,
                          const std::string& exchange, const std::string& routeKey);

// Adds an API filter (a request path pattern) to the extension `uuid`.
Status setKivExtensionAPIFilter(const DrovikSession& session, const std::string& uuid,
                                const std::string& filter);

// The "Service" registration document.
Result<std::string> buildKivExtension(bool enable, const std::string& exchange, const std::string& routeKey);

}  // namespace kiv::drovik
