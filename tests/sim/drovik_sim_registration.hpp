#pragma once

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/drovik_sim.hpp"

// What the simulator keeps of the registration areas: roles and user
// details, extension services (also those behind Cloud API extensions), and
// UI plugins with their uploads. Guarded by DrovikState::mutex.
namespace kiv::sim {

// The Accept prefix of the XML areas' requests (accounts, extensions).
inline constexpr const char* kXmlAccept = "application/*+xml;version=";

struct SimRole {
  std::string name;
  std::string id;
};

struct SimAmqpSettings {
  std::string host = "amqp.drovik.test";
  std::string port = "5672";
  std::string username = "guest";
  std::string exchange = "systemExchange";
  std::string vhost = "/";
  std::string useSsl = "false";
  std::string sslAcceptAll = "false";
  std::string prefix = "drovik";
};

// An extension service; one registered through the Cloud API has a vendor,
// a version and MQTT topics as well.
struct SimExtension {
  std::string id;  // UUID
  std::string name;
  std::string nameSpace;
  std::string vendor;
  std::string version;
  std::string exchange;
  std::string routingKey;
  std::string description;
  std::int64_t priority = 0;
  bool enabled = false;
  bool authorizationEnabled = false;
  bool cloud = false;
  std::vector<std::string> apiFilters;
  std::string monitorTopic;
  std::string respondTopic;

  std::string urn() const { return "urn:ostrel:extension-api:" + vendor + ":" + name + ":" + version; }
};

struct SimUiPlugin {
  std::string id;  // "urn:ostrel:uiPlugin:<uuid>"
  nlohmann::ordered_json descriptor;
  std::string fileName;  // announced
  std::int64_t announcedSize = -1;
  std::string transferId;  // the open upload link, "" when none
  bool uploaded = false;
  std::uint64_t receivedSize = 0;
  std::string receivedSha256;  // lower-case hex of the bytes received
  bool published = false;
};

struct SimServiceUserDetails {
  bool enabled = true;
  std::string storedVmQuota;
  std::string deployedVmQuota;
};

struct RegistrationState {
  std::vector<SimRole> roles = {{"System Administrator", ""}, {"Lumtra-Service", ""}};
  std::map<std::string, SimServiceUserDetails> userDetails;  // "name@org" -> details
  SimAmqpSettings amqp;
  std::vector<SimExtension> extensions;                // in creation order
  std::map<std::string, std::string> extensionTokens;  // token -> extension URN
  // Texts the reply to a Cloud API extension's creation carries instead of
  // the extension's own, by JSON pointer ("/mqttTopics/monitor", "/vendor").
  std::map<std::string, std::string> createdExtensionReplyTexts;
  std::vector<SimUiPlugin> plugins;                    // in creation order
  // Uploads larger than this are hashed but not kept.
  std::uint64_t keepUploadLimit = 16u << 20;
  std::map<std::string, std::string> keptUploads;  // plugin id -> bytes

  SimExtension* extensionById(const std::string& id);
  SimExtension* extensionByUrn(const std::string& urn);
  SimUiPlugin* pluginById(const std::string& id);
};

// The registration state of a simulator (created with it).
RegistrationState& registration(DrovikState& state);

// "https://127.0.0.1:<port>" as the request reached the simulator.
std::string baseUrlOf(const httplib::Request& request);

// Drovik's XML error document.
void sendXmlError(httplib::Response& response, int status, const std::string& minorErrorCode,
                  const std::string& message);

// The part of an XML name after its prefix, and the first child element
// with that local name.
std::string_view xmlLocalName(std::string_view name);
pugi::xml_node xmlChild(pugi::xml_node parent, std::string_view name);

// With DrovikState::mutex held: whether the request carries a live bearer
// token; answers 401 (an XML or a JSON error) when not.
bool checkSession(DrovikState& state, const httplib::Request& request, httplib::Response& response, bool xml);
// Whether the Accept header starts with `prefix`; answers 406 when not.
bool checkAccept(const httplib::Request& request, httplib::Response& response, const std::string& prefix,
                 bool xml);

// With DrovikState::mutex held: a call of the JSON APIs needs a live session
// and accepts a versioned JSON reply.
bool checkJsonCall(DrovikState& state, const httplib::Request& request, httplib::Response& response);

// Serialises without declaration or indentation and sends it.
void sendXml(httplib::Response& response, int status, const pugi::xml_document& document,
             const std::string& contentType);

}  // namespace kiv::sim
