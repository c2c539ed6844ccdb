#include "commands/connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "amqp/declare.hpp"
#include "amqp/register.hpp"
#include "cli/console.hpp"
#include "commands/show.hpp"
#include "drovik/extension.hpp"
#include "drovik/extension_cloud.hpp"
#include "drovik/plugin.hpp"
#include "log/log.hpp"
#include "net/certificate.hpp"
#include "store/config_service.hpp"
#include "store/password_policy.hpp"
#include "util/paths.hpp"

namespace kiv {
namespace {

constexpr const char* kExtensionVersion = "1.0.0";
constexpr const char* kExtensionApiFilter = "/api/kiv/v1/.*";
constexpr const char* kPluginFile = "plugin.zip";

// A failed step: its error on the console and its title in the log.
void stepFailed(const cli::Invocation& inv, const Error& error, std::string_view step) {
  inv.out() << error.message() << "\n";
  log::info(step);
}

model::Drovik recordFromFlags(const cli::Invocation& inv) {
  bool mqtt = inv.boolFlag("mqtt");
  model::Drovik record;
  record.Prefix = "kiv.drovik-endpoint";
  record.URL = inv.flag("url");
  record.Username = inv.flag("admin-user");
  record.Password = inv.flag("admin-pass");
  record.ServiceUser = inv.flag("sa-user");
  record.ServicePass = inv.flag("sa-pass");
  record.AMQPUsername = inv.flag("amqp-user");
  record.AMQPPassword = inv.flag("amqp-pass");
  record.AMQPExchange = inv.flag("amqp-exchange");
  record.AMQPRoutingKey = inv.flag("amqp-routingkey");
  record.AMQPQueue = inv.flag("amqp-queue");
  record.AMQPBoot = mqtt ? "false" : "true";
  record.MQTTBoot = mqtt ? "true" : "false";
  return record;
}

nlohmann::ordered_json certificateRecord(const model::CertificateInfo& info) {
  return {{"CommonName", info.CommonName}, {"OrgUnit", info.OrgUnit},   {"Org", info.Org},
          {"Locality", info.Locality},     {"Province", info.Province}, {"Country", info.Country},
          {"NotBefore", info.NotBefore},   {"NotAfter", info.NotAfter}, {"FingerPrints", info.FingerPrints}};
}

// Step 3: the Drovik certificate, accepted silently when its fingerprint is the
// stored one, otherwise only when the operator agrees.
Result<std::optional<model::CertificateInfo>> acceptDrovikCertificate(const cli::Invocation& inv,
                                                                      const std::string& url,
                                                                      const std::string& storedFingerprint) {
  auto certificate = net::RequestCertificate(url);
  if (!certificate) {
    stepFailed(inv, certificate.error(), "Step 3: validate the certificate from Drovik");
    return fail(certificate.error());
  }
  if (certificate->FingerPrints != storedFingerprint) {
    log::info("Get new ceritificate", {{"certificate", certificateRecord(*certificate)}});
    inv.out() << "Do you accept this Certificate?\n";
    if (auto printed = certificate->Print("", inv.out()); !printed) {
      log::error("Failed to print certificate", {{"error", printed.error()}});
    }
    if (!isConsent(GetStringFromStdin("agree(yes):", inv.in(), inv.out()))) return std::nullopt;
  }
  return *certificate;
}

// An MQTT run leaves no AMQP registration behind; failures here do not stop it.
void removeAmqpRegistration(const drovik::DrovikSession& session, const model::Drovik& stored,
                            const model::Amqp& storedAmqp) {
  log::info("Try to remove the AMQP extension, after enabled MQTT");
  auto found = drovik::QueryKivExtension(session);
  if (!found || found->href.empty()) return;
  if (auto deleted = drovik::DeleteKivExtension(session, found->href, found->enabled, stored.AMQPExchange,
                                                storedAmqp.RoutingKey);
      !deleted) {
    log::error("Failed to delete KIV extension", {{"error", deleted.error()}});
  }
}

// Drovik's values go into the runtime file as they come; one that the file
// cannot hold (a line break would add settings of its own) ends the run
// before anything is stored.
Status checkStorable(const model::Drovik& newDrovik) {
  if (auto storable = store::GetConfigService().CheckDrovikModel(newDrovik); !storable)
    return fail(wrapError("the Drovik setting cannot be stored: ", storable.error()));
  return {};
}

std::string summaryIgnoreList(const std::string& transportList, const model::Drovik& stored) {
  std::string ignored = "sapass, amqp-xpass, mqtt.ext-token, " + transportList;
  if (stored.AMQPUseSSL != "true") ignored += ", fingerprints_sha_256";
  return ignored;
}

Status setDrovikAction(const cli::Invocation& inv) {
  store::ConfigService& config = store::GetConfigService();
  const model::Drovik stored = config.GetDrovikModel();
  const model::Amqp storedAmqp = config.GetAMQPModel();

  model::Drovik newDrovik = recordFromFlags(inv);
  bool mqtt = inv.boolFlag("mqtt");
  std::string transportList = getIgnoredFields(mqtt ? "amqp" : "mqtt");

  if (auto valid = newDrovik.Validate(); !valid) {
    stepFailed(inv, valid.error(), "Step 1: validate Drovik setting");
    return {};
  }
  if (newDrovik.URL.ends_with('/')) newDrovik.URL.pop_back();

  if (std::any_of(newDrovik.ServiceUser.begin(), newDrovik.ServiceUser.end(),
                  [](char c) { return c >= 'A' && c <= 'Z'; })) {
    inv.out() << "The value of sa-user must be lower-case letters!\n";
    log::info("Step 2: validating Drovik sa-user failed!");
    return {};
  }
  if (!inv.boolFlag("force") && !store::ValidatePasswordByPolicy("service account password", newDrovik.ServicePass,
                                                                 store::DefaultValidatePolicyList, inv.out())) {
    return {};
  }

  auto accepted = acceptDrovikCertificate(inv, newDrovik.URL, stored.FingerPrints);
  if (!accepted || !*accepted) return {};
  const model::CertificateInfo& certificate = **accepted;
  newDrovik.FingerPrints = certificate.FingerPrints;

  auto session = drovik::NewDrovikSession(newDrovik, certificate.X509Cert);
  if (!session) {
    stepFailed(inv, session.error(), "Step 4: login to Drovik");
    return {};
  }

  if (mqtt) {
    if (auto registered = registerMQTT(newDrovik, *session); !registered) {
      stepFailed(inv, registered.error(), "Step 5: register extension over MQTT");
      return {};
    }
    removeAmqpRegistration(*session, stored, storedAmqp);
  } else if (!registerAMQP(newDrovik, *session, inv)) {
    return {};
  }

  std::string pluginPath = paths::resolve(fmt::format("{}/{}", paths::kWorkingDir, kPluginFile));
  if (auto replaced = drovik::CreateServiceAccountAndReplacePlugin(newDrovik, *session, pluginPath); !replaced) {
    stepFailed(inv, replaced.error(), "Step 6: create service account and install ui-plugin");
    return {};
  }

  config.SetDrovikModel(newDrovik);
  model::Drovik result = config.GetDrovikModel();
  if (auto printed = result.Print(summaryIgnoreList(transportList, result), inv.out()); !printed) {
    log::error("Failed to print drovik model", {{"error", printed.error()}});
  }
  inv.out() << "Successfully connected and configured with Drovik for Lumtra.\n";
  return {};
}

cli::FlagSpec text(std::string name, std::string defaultValue, std::string usage) {
  return {std::move(name), 0, false, std::move(defaultValue), std::move(usage)};
}

}  // namespace

Status registerMQTT(model::Drovik& newDrovik, const drovik::DrovikSession& session) {
  auto registration = drovik::RegisterKivExtensionOverMQTT(session, kExtensionVersion, kExtensionApiFilter);
  if (!registration) return fail(registration.error());
  const drovik::DrovikExtension& ext = registration->ext;
  newDrovik.MQTTToken = registration->token;
  newDrovik.MQTTTriplet = fmt::format("{}/{}/{}", ext.Vendor, ext.Name, ext.Version);
  // Without its topics the service cannot talk to Drovik: storing the run as a
  // success would hide that.
  if (!ext.MqttTopics || ext.MqttTopics->Monitor.empty() || ext.MqttTopics->Respond.empty()) {
    return fail("the Cloud API extension was registered without MQTT topics");
  }
  newDrovik.MQTTMonitor = ext.MqttTopics->Monitor;
  newDrovik.MQTTRespond = ext.MqttTopics->Respond;
  newDrovik.ExtensionUUID = registration->uuid;
  return checkStorable(newDrovik);
}

Status registerAMQP(model::Drovik& newDrovik, const drovik::DrovikSession& session, const cli::Invocation& inv) {
  auto settings = drovik::QuerySystemAMQP(session);
  if (!settings) {
    inv.out() << "Can't get AMQP configuration from Drovik. Please ensure it has been configured.\n";
    stepFailed(inv, settings.error(), "Step 5.1: get AMQP information from Drovik");
    return fail(settings.error());
  }
  newDrovik.AMQPHost = settings->AmqpHost;
  newDrovik.AMQPPort = settings->AmqpPort;
  newDrovik.AMQPVHost = settings->AmqpVHost;
  newDrovik.AmqpPrefix = settings->AmqpPrefix;
  newDrovik.AMQPUseSSL = settings->AmqpUseSSL;
  newDrovik.AMQPAceeptAllSSL = settings->AmqpSslAcceptAll;
  if (auto storable = checkStorable(newDrovik); !storable) {
    stepFailed(inv, storable.error(), "Step 5.1: get AMQP information from Drovik");
    return storable;
  }

  model::Amqp broker;
  broker.Prefix = "kiv.drovik-amqp";
  broker.Password = newDrovik.AMQPPassword;
  broker.Username = newDrovik.AMQPUsername;
  broker.Host = settings->AmqpHost;
  broker.Port = settings->AmqpPort;
  broker.VHost = settings->AmqpVHost;
  broker.Exchange = newDrovik.AMQPExchange;
  broker.RoutingKey = newDrovik.AMQPRoutingKey;
  broker.Queue = newDrovik.AMQPQueue;

  X509Ptr brokerCertificate;
  if (settings->AmqpUseSSL == "true") {
    auto certificate = net::RequestAMQPCertificate(broker);
    if (!certificate) {
      stepFailed(inv, certificate.error(), "Step 5.2: get certificate from AMQP");
      return fail(certificate.error());
    }
    std::string question = fmt::format("Do you accept the finger prints for AMQP from {}\n{}\nagree(yes)?",
                                       broker.Host, certificate->FingerPrints);
    if (!isConsent(GetStringFromStdin(question, inv.in(), inv.out()))) {
      return fail(fmt::format("refuse to accept the finger prints for AMQP from {}", broker.Host));
    }
    broker.FingerPrints = certificate->FingerPrints;
    brokerCertificate = certificate->X509Cert;
  }

  auto uuid = amqp::RegiesterAMQP(session, broker.Exchange, broker.RoutingKey);
  if (!uuid) {
    stepFailed(inv, uuid.error(), "Step 5.3: create or update extension for Lumtra");
    return fail(uuid.error());
  }
  newDrovik.ExtensionUUID = *uuid;

  if (auto declared = amqp::DeclareAMQP(broker, brokerCertificate); !declared) {
    stepFailed(inv, declared.error(), "Step 5.4: connect to AMQP and bind exchange for Lumtra.");
    return fail(declared.error());
  }

  newDrovik.AMQPFingerPrints = broker.FingerPrints;
  return {};
}

std::unique_ptr<cli::Command> NewDrovikCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "connect";
  cmd->shortHelp = "Set up Drovik configuration";
  cmd->flags = {
      text("sa-user", "", "Service Account username"),
      text("sa-pass", "", "Service Account password"),
      text("url", "", "The URL of Drovik"),
      text("admin-user", "",
           "The system administrator username of Drovik. Domain suffix is required, e.g. administrator@system"),
      text("admin-pass", "", "The system administrator password of Drovik"),
      text("amqp-exchange", "", "The AMQP exchange for Lumtra"),
      text("amqp-queue", "kiv", "The AMQP queue for Lumtra"),
      text("amqp-routingkey", "kivkey", "The AMQP routingkey for Lumtra"),
      text("amqp-user", "", "The AMQP username for Lumtra"),
      text("amqp-pass", "", "The AMQP password for Lumtra"),
      {"mqtt", 0, true, "false", "Enable MQTT for Lumtra"},
      {"force", 0, true, "false", "Ignore password complexity validation for Drovik setting"},
  };
  cmd->action = setDrovikAction;
  return cmd;
}

}  // namespace kiv
