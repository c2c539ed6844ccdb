/*
 * Prints the stored Drovik record as a table or as JSON, leaving out secrets and the rows of the
 * unused transport. One comma-separated ignore list serves both formats: showIgnoreList builds it
 * on top of getIgnoredFields, and printDrovik applies it.
 */
#include "commands/show.hpp"

#include "commands/output_mode.hpp"
#include "log/log.hpp"
#include "model/print.hpp"
#include "model/records.hpp"
#include "store/config_service.hpp"

namespace kiv {
namespace {
Status showDrovikAction(const store::ConfigService& config, const cli::Invocation& inv) {
  model::Drovik drovik = config.GetDrovikModel();
  std::string ignored = showIgnoreList(drovik.MQTTBoot, drovik.AMQPUseSSL, inv.boolFlag("show-password"));
  if (auto printed = printDrovik(config.GetSystemModel(), drovik, ignored, inv); !printed) {
    log::error("Failed to print drovik model", {{"error", printed.error()}});
  }
  return {};
}
}  // namespace

Status printDrovik(const model::System& system, const model::Drovik& drovik, const std::string& ignored,
                   const cli::Invocation& inv) {
  if (!inv.mode().json()) return drovik.Print(ignored, inv.out());
  return printJson(drovikState(system, drovik, model::ModelValues(ignored, drovik)), inv.out());
}

std::string getIgnoredFields(std::string_view filterIn) {
  std::string ignored = "mqtt.boot, amqp-boot";
  for (const auto& [name, tag] : model::GetModelMetaData(model::Drovik{}).FieldMetaData) {
    // The filter matches anywhere in the key name, not just at its start, and a key already in the
    // list isn't looked for before it is added.
    if (tag.KeyName.find(filterIn) != std::string::npos) ignored += ", " + tag.KeyName;
  }
  return ignored;
}

std::string showIgnoreList(const std::string& mqttBoot, const std::string& amqpUseSSL, bool showPassword) {
  // The secrets' part ends in a comma and a space because getIgnoredFields' text follows directly
  // and begins with a name.
  std::string ignored = showPassword ? "" : "sapass, amqp-xpass, mqtt.ext-token, ";
  // Only the exact text "true" hides the AMQP rows; any other value, an empty one included, hides
  // the MQTT rows.
  ignored += getIgnoredFields(mqttBoot == "true" ? "amqp" : "mqtt");
  // Without TLS neither fingerprint means anything; the substring rule hides
  // the Drovik one too.
  if (amqpUseSSL != "true") ignored += ", amqp-fingerprints_sha_256";
  return ignored;
}

std::unique_ptr<cli::Command> NewShowCommand(const store::ConfigService& config) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "show";
  cmd->shortHelp = "Show Drovik endpoint and service account.";
  cmd->flags = {{"show-password", 's', true, "false", "Show password directly!"}};
  // The service is captured by reference, so it must outlive the command. Its records are read
  // when the action runs, not when the command is built.
  cmd->action = [&config](const cli::Invocation& inv) { return showDrovikAction(config, inv); };
  return cmd;
}

}  // namespace kiv
