#include "commands/output_mode.hpp"

#include <ostream>

#include "model/print.hpp"

namespace kiv {

Status printJson(const nlohmann::ordered_json& document, std::ostream& out) {
  std::string text = document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  text += '\n';
  return model::writeText(out, text);
}

namespace {
// MQTT wins when both flags are "true". An empty result makes drovikState report "connected" as
// false.
std::string transportOf(const model::Drovik& drovik) {
  if (drovik.MQTTBoot == "true") return "mqtt";
  if (drovik.AMQPBoot == "true") return "amqp";
  return "";
}
}  // namespace

nlohmann::ordered_json drovikState(const model::System& system, const model::Drovik& drovik,
                                   const std::vector<std::pair<std::string, std::string>>& rows) {
  const std::string transport = transportOf(drovik);
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  // A repeated key keeps its first place and takes the last value.
  for (const auto& [key, value] : rows) values[key] = value;
  return {
      {"initialised", !system.MasterKey.empty() && !system.Token.empty()},
      {"cipher", system.Cipher},
      {"block_size", system.BlockSize},
      {"padding", system.Padding},
      {"connected", !drovik.URL.empty() && !drovik.ExtensionUUID.empty() && !transport.empty()},
      {"url", drovik.URL},
      {"transport", transport},
      {"service_account", drovik.ServiceUser},
      {"extension_uuid", drovik.ExtensionUUID},
      {"drovik_fingerprint", drovik.FingerPrints},
      {"amqp_fingerprint", drovik.AMQPFingerPrints},
      {"values", std::move(values)},
  };
}

}  // namespace kiv
