#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drovik/session.hpp"
#include "util/error.hpp"
#include "util/peer_text.hpp"

// The Lumtra extension as a Cloud API extension (the MQTT transport): Drovik
// gives it MQTT topics and a token of its own.
namespace kiv::drovik {

// The topics Drovik assigns to an extension reached over MQTT.
struct ExtensionTopics {
  PeerText Monitor;
  PeerText Respond;
};

// An extension as Drovik describes it; its texts are the peer's, and a request
// built from one sends them as they are.
struct DrovikExtension {
  PeerText Name;
  PeerText ID;  // left out when empty
  PeerText Version;
  PeerText Vendor;
  std::int64_t Priority = 0;  // left out when 0
  bool Enabled = false;
  bool AuthorizationEnabled = false;  // left out when false
  PeerText Description;               // left out when empty
  std::optional<ExtensionTopics> MqttTopics;

  nlohmann::ordered_json toJson() const;
  // Members in any case; absent ones stay empty, others are ignored.
  static Result<DrovikExtension> fromJson(const nlohmann::json& document);
};

// What a Cloud API query finds of the Lumtra extension; `version` is empty
// when it is not registered.
struct CloudExtensionState {
  PeerText version;
  bool enabled = false;
};

// A finished registration: the extension as Drovik created it, the UUID of
// its extension service and its token (a secret).
struct MqttRegistration {
  DrovikExtension ext;
  std::string uuid;
  std::string token;
};

inline constexpr const char* kKivExtensionVendor = "Tarsel";
inline constexpr const char* kKivExtensionVersion = "1.0.0";

// "urn:ostrel:extension-api:Tarsel:Lumtra:<version>".
std::string kivExtensionURN(const std::string& version);

// Looks for "Lumtra" of vendor "Tarsel" in the first 100 Cloud API extensions.
Result<CloudExtensionState> QueryKivExtensionCloud(const DrovikSession& session);

struct CreatedCloudExtension {
  std::string extUUID;
  DrovikExtension extResp;
};
Result<CreatedCloudExtension> createKivExtensionCloud(const DrovikSession& session,
                                                      const std::string& version);
Status disableKivExtensionCloud(const DrovikSession& session, const std::string& version);
// Disables the extension first when `disable`.
Status deleteKivExtensionCloud(const DrovikSession& session, const std::string& version, bool disable);
Result<std::string> requestKivExtensionToken(const DrovikSession& session, const std::string& version);

// The UUID of the extension service named by a reply's "Link" header values
// ("<https://host/api/admin/extension/service/<uuid>>;rel=..."), "" when none does.
std::string getExtUUIDFromLinkHeaders(const std::vector<std::string>& linkHeaders);

// Replaces any earlier registration of the extension with a new one of
// `version` whose API filter is `kivFilter`, and requests its token.
Result<MqttRegistration> RegisterKivExtensionOverMQTT(const DrovikSession& session,
                                                      const std::string& version,
                                                      const std::string& kivFilter);

}  // namespace kiv::drovik
