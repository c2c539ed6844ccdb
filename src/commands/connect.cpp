#include "commands/connect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "amqp/declare.hpp"
#include "amqp/register.hpp"
#include "cli/console.hpp"
#include "commands/output_mode.hpp"
#include "commands/password_report.hpp"
#include "commands/root_trust.hpp"
#include "commands/scripted_env.hpp"
#include "commands/show.hpp"
#include "drovik/extension.hpp"
#include "drovik/extension_cloud.hpp"
#include "drovik/plugin.hpp"
#include "drovik/plugin_package.hpp"
#include "log/log.hpp"
#include "net/certificate.hpp"
#include "store/config_service.hpp"
#include "store/trust_records.hpp"
#include "util/paths.hpp"
#include "util/peer_text.hpp"

namespace kiv {
namespace {

constexpr const char* kExtensionVersion = "1.0.0";
constexpr const char* kExtensionApiFilter = "/api/kiv/v1/.*";

model::Drovik recordFromFlags(const cli::Invocation& inv) {
  bool mqtt = inv.boolFlag("mqtt");
  model::Drovik record;
  record.Prefix = "kiv.drovik-endpoint";
  record.URL = inv.flag("url");
  record.Username = inv.flag("admin-user");
  record.Password = scripted::secretFrom(inv.mode(), inv.flag("admin-pass"), scripted::kAdminPass);
  record.ServiceUser = inv.flag("sa-user");
  record.ServicePass = scripted::secretFrom(inv.mode(), inv.flag("sa-pass"), scripted::kServicePass);
  record.AMQPUsername = inv.flag("amqp-user");
  record.AMQPPassword = scripted::secretFrom(inv.mode(), inv.flag("amqp-pass"), scripted::kAmqpPass);
  record.AMQPExchange = inv.flag("amqp-exchange");
  record.AMQPRoutingKey = inv.flag("amqp-routingkey");
  record.AMQPQueue = inv.flag("amqp-queue");
  record.AMQPBoot = mqtt ? "false" : "true";
  record.MQTTBoot = mqtt ? "true" : "false";
  return record;
}

// The fields as they appear in the log. The X509Cert handle is left out, and the ordered type
// keeps them in the order written here.
nlohmann::ordered_json certificateRecord(const model::CertificateInfo& info) {
  return {{"CommonName", info.CommonName}, {"OrgUnit", info.OrgUnit},   {"Org", info.Org},
          {"Locality", info.Locality},     {"Province", info.Province}, {"Country", info.Country},
          {"NotBefore", info.NotBefore},   {"NotAfter", info.NotAfter}, {"FingerPrints", info.FingerPrints}};
}

// Step 3: the Drovik certificate, accepted silently when its fingerprint is the
// stored one and root's record for the origin agrees, otherwise only when the
// operator (or a pinned fingerprint) agrees. A pin that the certificate does
// not match is asked about even when the stored fingerprint matches, so that a
// wrong pin never connects. The stored fingerprint is the service account's
// to change: one that root never accepted for this origin asks again.
std::expected<model::CertificateInfo, StepFailure> acceptDrovikCertificate(
    const cli::Invocation& inv, const std::string& url, const std::string& storedFingerprint,
    const TrustKeeper& trust) {
  auto certificate = net::RequestCertificate(url);
  if (!certificate) return failedStep(certificate.error(), "Step 3: validate the certificate from Drovik");
  auto pinned = scripted::pinnedAnswer(inv.mode(), scripted::kDrovikFingerprint, certificate->FingerPrints);
  const RootTrust root = rootTrustFor(store::drovikOrigin(url), certificate->FingerPrints, trust);
  const bool storedMatches = certificate->FingerPrints == storedFingerprint;
  const bool rootAccepted = root.view == RootView::Agrees;
  if (!storedMatches || !rootAccepted || (pinned && !pinned->agreed)) {
    if (storedMatches && root.view == RootView::Differs) {
      consoleOut(inv) << fmt::format(
          "The Drovik server stored in {} was changed outside kiv: root accepted another certificate for "
          "{}.\n",
          paths::kRuntimeConfigFile, PeerText(root.origin));
    }
    log::info("Get new ceritificate", {{"certificate", certificateRecord(*certificate)}});
    consoleOut(inv) << "Do you accept this Certificate?\n";
    if (auto printed = certificate->Print("", consoleOut(inv)); !printed) {
      log::error("Failed to print certificate", {{"error", printed.error()}});
    }
    if (!scripted::ask(inv, "agree(yes):", pinned)) {
      scripted::explainPinRefusal(inv, pinned, certificate->FingerPrints);
      return failedQuietly(ErrorKind::Trust);
    }
  }
  rememberAccepted(root, certificate->FingerPrints, consoleOut(inv), trust);
  return std::move(*certificate);
}

// An MQTT run leaves no AMQP registration behind; failures here do not stop it.
void removeAmqpRegistration(const drovik::DrovikSession& session, const model::Drovik& stored,
                            const model::Amqp& storedAmqp) {
  log::info("Try to remove the AMQP extension, after enabled MQTT");
  auto found = drovik::QueryKivExtension(session);
  if (!found || found->href.empty()) return;
  if (auto deleted = drovik::DeleteKivExtension(session, found->href.bytes(), found->enabled,
                                                stored.AMQPExchange, storedAmqp.RoutingKey);
      !deleted) {
    log::error("Failed to delete KIV extension", {{"error", deleted.error()}});
  }
}

// Drovik's values go into the runtime file as they come; one that the file
// cannot hold (a line break would add settings of its own) ends the run
// before anything is stored.
Status checkStorable(const store::ConfigService& config, const model::Drovik& newDrovik) {
  // Used before the first request and again after each transport has filled in Drovik's answers,
  // since those values did not exist at the first check.
  if (auto storable = config.CheckDrovikModel(newDrovik); !storable)
    return fail(wrapError("the Drovik setting cannot be stored: ", storable.error()));
  return {};
}

// Builds one comma-separated list of fields the summary leaves out. The SSL setting is compared as
// text, so an empty value counts as no SSL and hides the fingerprint as well.
std::string summaryIgnoreList(const std::string& transportList, const model::Drovik& stored) {
  std::string ignored = "sapass, amqp-xpass, mqtt.ext-token, " + transportList;
  if (stored.AMQPUseSSL != "true") ignored += ", fingerprints_sha_256";
  return ignored;
}

constexpr std::string_view kPluginStep = "Step 6: create service account and install ui-plugin";

// Step 6, with the package the local checks opened and read.
ActionOutcome replaceServiceAccountAndPlugin(const model::Drovik& newDrovik,
                                             const drovik::DrovikSession& session,
                                             const drovik::PluginPackage& package) {
  showProgress(
      fmt::format("Creating or updating the service account {} and replacing the UI plugin ({} bytes)...",
                  newDrovik.ServiceUser, package.size));
  if (auto replaced = drovik::CreateServiceAccountAndReplacePlugin(newDrovik, session, package); !replaced) {
    return failedStep(replaced.error(), kPluginStep);
  }
  return {};
}

// Everything that needs no answer from Drovik, before the first request: a
// run that would fail on a value it cannot store, a missing AMQP login or an
// unusable package must not have changed Drovik first. The texts and log
// records are those of the steps that used to find these faults. The package
// is opened here, once, and step 6 uploads what was checked.
std::expected<drovik::PluginPackage, StepFailure> checkLocally(const cli::Invocation& inv,
                                                               const store::ConfigService& config,
                                                               const model::Drovik& newDrovik,
                                                               const drovik::PackageOpener& openPackage) {
  if (!inv.boolFlag("mqtt")) {
    for (const auto& [flag, value] :
         {std::pair{"amqp-user", &newDrovik.AMQPUsername}, std::pair{"amqp-pass", &newDrovik.AMQPPassword}}) {
      if (value->empty()) {
        return failedStep(
            Error(fmt::format("The value of {} is empty: an AMQP run needs it (or give --mqtt)", flag))
                .withKind(ErrorKind::Usage),
            "Step 1: validate Drovik setting");
      }
    }
  }
  if (auto storable = checkStorable(config, newDrovik); !storable) {
    return failedStep(storable.error(), "Step 1: validate Drovik setting");
  }
  auto package = openPackage();
  if (!package) return failedStep(package.error(), kPluginStep);
  return std::move(*package);
}

// Stores the new record and shows it. The run has changed Drovik by now, so a
// summary that cannot be printed (a closed pipe) is only logged.
void storeAndSummarise(const cli::Invocation& inv, store::ConfigService& config,
                       const model::Drovik& newDrovik, const std::string& transportList) {
  config.SetDrovikModel(newDrovik);
  model::Drovik result = config.GetDrovikModel();
  if (auto printed =
          printDrovik(config.GetSystemModel(), result, summaryIgnoreList(transportList, result), inv);
      !printed) {
    log::error("Failed to print drovik model", {{"error", printed.error()}});
  }
  consoleOut(inv) << "Successfully connected and configured with Drovik for Lumtra.\n" << std::flush;
}

// Where each required setting of step 1 comes from, in the record's order:
// the message names the record's field, a script needs the flag
// (and the variable) to give.
struct SettingSource {
  std::string model::Drovik::*field;
  const char* what;
  const char* flag;
  const char* variable;  // nullptr: the flag only
};
constexpr SettingSource kSettingSources[] = {
    {&model::Drovik::URL, "the Drovik URL", "--url", nullptr},
    {&model::Drovik::Username, "the Drovik administrator", "--admin-user", nullptr},
    {&model::Drovik::Password, "the administrator's password", "--admin-pass", scripted::kAdminPass},
    {&model::Drovik::ServiceUser, "the service account", "--sa-user", nullptr},
    {&model::Drovik::ServicePass, "the service account's password", "--sa-pass", scripted::kServicePass},
};

std::string missingSettingReason(const model::Drovik& record) {
  for (const SettingSource& source : kSettingSources) {
    if (!(record.*source.field).empty()) continue;
    if (source.variable == nullptr) return fmt::format("{} is missing: give it with {}", source.what, source.flag);
    return fmt::format("{} is missing: give it with {} or {}", source.what, source.flag, source.variable);
  }
  return "";
}

// Steps 1 and 2, and the password policy unless --force: the flags alone.
ActionOutcome checkFlags(const cli::Invocation& inv, model::Drovik& newDrovik) {
  if (auto valid = newDrovik.Validate(); !valid) {
    auto failure = failedStep(valid.error().withKind(ErrorKind::Usage), "Step 1: validate Drovik setting");
    failure.error().reason = missingSettingReason(newDrovik);
    return failure;
  }
  if (newDrovik.URL.ends_with('/')) newDrovik.URL.pop_back();

  if (std::any_of(newDrovik.ServiceUser.begin(), newDrovik.ServiceUser.end(),
                  [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return failedStep(Error("The value of sa-user must be lower-case letters!").withKind(ErrorKind::Usage),
                      "Step 2: validating Drovik sa-user failed!");
  }
  return checkPasswordPolicy(inv, "service account password", newDrovik.ServicePass,
                             store::DefaultValidatePolicyList);
}

// Step 5 over the transport the flags chose. An MQTT run also removes what an
// earlier AMQP run registered.
ActionOutcome registerExtension(const cli::Invocation& inv, const store::ConfigService& config,
                                model::Drovik& newDrovik, const drovik::DrovikSession& session,
                                const model::Drovik& stored, const model::Amqp& storedAmqp,
                                const TrustKeeper& trust) {
  if (!inv.boolFlag("mqtt")) return registerAMQP(newDrovik, session, config, inv, trust);
  showProgress("Registering the extension over MQTT...");
  if (auto registered = registerMQTT(newDrovik, session, config); !registered) {
    return failedStep(registered.error(), "Step 5: register extension over MQTT");
  }
  removeAmqpRegistration(session, stored, storedAmqp);
  return {};
}

ActionOutcome setDrovikAction(const cli::Invocation& inv, store::ConfigService& config,
                              const drovik::PackageOpener& openPackage, const TrustKeeper& trust) {
  const model::Drovik stored = config.GetDrovikModel();
  const model::Amqp storedAmqp = config.GetAMQPModel();

  model::Drovik newDrovik = recordFromFlags(inv);
  if (auto checked = checkFlags(inv, newDrovik); !checked) return checked;
  if (auto pins = scripted::checkPinnedFingerprints(inv.mode()); !pins)
    return failedText(pins.error().message() + "\n", ErrorKind::Usage);
  auto package = checkLocally(inv, config, newDrovik, openPackage);
  if (!package) return std::unexpected(std::move(package.error()));

  auto certificate = acceptDrovikCertificate(inv, newDrovik.URL, stored.FingerPrints, trust);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  newDrovik.FingerPrints = certificate->FingerPrints;

  showProgress(fmt::format("Logging in to Drovik at {} as {}...", newDrovik.URL, newDrovik.Username));
  auto session = drovik::NewDrovikSession(newDrovik, certificate->X509Cert);
  if (!session) return failedStep(session.error(), "Step 4: login to Drovik");

  if (auto registered = registerExtension(inv, config, newDrovik, *session, stored, storedAmqp, trust);
      !registered)
    return registered;
  if (auto replaced = replaceServiceAccountAndPlugin(newDrovik, *session, *package); !replaced)
    return replaced;
  storeAndSummarise(inv, config, newDrovik, getIgnoredFields(inv.boolFlag("mqtt") ? "amqp" : "mqtt"));
  return {};
}

// Shorthand for a flag that takes a value; the false marks it as not boolean.
cli::FlagSpec text(std::string name, std::string defaultValue, std::string usage) {
  return {std::move(name), 0, false, std::move(defaultValue), std::move(usage)};
}

}  // namespace

Status registerMQTT(model::Drovik& newDrovik, const drovik::DrovikSession& session,
                    const store::ConfigService& config) {
  auto registration = drovik::RegisterKivExtensionOverMQTT(session, kExtensionVersion, kExtensionApiFilter);
  if (!registration) return fail(registration.error());
  const drovik::DrovikExtension& ext = registration->ext;
  newDrovik.MQTTToken = registration->token;
  // Drovik's texts are stored as they came; the store refuses one it cannot hold.
  newDrovik.MQTTTriplet = fmt::format("{}/{}/{}", ext.Vendor.bytes(), ext.Name.bytes(), ext.Version.bytes());
  // Without its topics the service cannot talk to Drovik: storing the run as a
  // success would hide that.
  if (!ext.MqttTopics || ext.MqttTopics->Monitor.empty() || ext.MqttTopics->Respond.empty()) {
    return fail("the Cloud API extension was registered without MQTT topics");
  }
  newDrovik.MQTTMonitor = ext.MqttTopics->Monitor.bytes();
  newDrovik.MQTTRespond = ext.MqttTopics->Respond.bytes();
  newDrovik.ExtensionUUID = registration->uuid;
  return checkStorable(config, newDrovik);
}

ActionOutcome registerAMQP(model::Drovik& newDrovik, const drovik::DrovikSession& session,
                           const store::ConfigService& config, const cli::Invocation& inv,
                           const TrustKeeper& trust) {
  showProgress("Registering the extension over AMQP...");
  auto settings = drovik::QuerySystemAMQP(session);
  if (!settings) {
    return failedStep(
        wrapError("Can't get AMQP configuration from Drovik. Please ensure it has been configured.\n",
                  settings.error()),
        "Step 5.1: get AMQP information from Drovik");
  }
  newDrovik.AMQPHost = settings->AmqpHost;
  newDrovik.AMQPPort = settings->AmqpPort;
  newDrovik.AMQPVHost = settings->AmqpVHost;
  newDrovik.AmqpPrefix = settings->AmqpPrefix;
  newDrovik.AMQPUseSSL = settings->AmqpUseSSL;
  newDrovik.AMQPAceeptAllSSL = settings->AmqpSslAcceptAll;
  if (auto storable = checkStorable(config, newDrovik); !storable) {
    return failedStep(storable.error(), "Step 5.1: get AMQP information from Drovik");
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
    if (!certificate) return failedStep(certificate.error(), "Step 5.2: get certificate from AMQP");
    std::string question = fmt::format("Do you accept the finger prints for AMQP from {}\n{}\nagree(yes)?",
                                       broker.Host, certificate->FingerPrints);
    // The refusal ("refuse to accept the finger prints for AMQP from <host>")
    // is neither printed nor logged.
    auto pinned = scripted::pinnedAnswer(inv.mode(), scripted::kAmqpFingerprint, certificate->FingerPrints);
    if (!scripted::ask(inv, question, pinned)) {
      scripted::explainPinRefusal(inv, pinned, certificate->FingerPrints);
      return failedQuietly(ErrorKind::Trust);
    }
    rememberAccepted(
        rootTrustFor(store::brokerOrigin(broker.Host, broker.Port), certificate->FingerPrints, trust),
        certificate->FingerPrints, consoleOut(inv), trust);
    broker.FingerPrints = certificate->FingerPrints;
    brokerCertificate = certificate->X509Cert;
  }

  auto uuid = amqp::RegiesterAMQP(session, broker.Exchange, broker.RoutingKey);
  if (!uuid) return failedStep(uuid.error(), "Step 5.3: create or update extension for Lumtra");
  newDrovik.ExtensionUUID = *uuid;

  showProgress(fmt::format("Declaring the queue {} on the AMQP broker {}...", broker.Queue, broker.Host));
  if (auto declared = amqp::DeclareAMQP(broker, brokerCertificate); !declared) {
    auto failure = failedStep(declared.error(), "Step 5.4: connect to AMQP and bind exchange for Lumtra.");
    // The table's labels stay as they are and name one flag that does not
    // exist; a script learns from this line which of its flags went there.
    if (declared.error().kind() != ErrorKind::Trust) {
      failure.error().reason = fmt::format(
          "the queue could not be set up on the AMQP broker {}: the user and password come from --amqp-user and "
          "--amqp-pass or KIV_AMQP_PASS, the exchange, queue and routing key from --amqp-exchange, "
          "--amqp-queue and --amqp-routingkey, the rest from Drovik",
          broker.Host);
    }
    return failure;
  }

  newDrovik.AMQPFingerPrints = broker.FingerPrints;
  return {};
}

std::unique_ptr<cli::Command> NewDrovikCommand(store::ConfigService& config,
                                               drovik::PackageOpener openPackage, TrustKeeper trust) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "connect";
  cmd->shortHelp = "Set up Drovik configuration";
  cmd->flags = {
      text("sa-user", "", "Service Account username"),
      text("sa-pass", "", "Service Account password"),
      text("url", "", "The URL of Drovik"),
      text("admin-user", "",
           "The system administrator username of Drovik. Domain suffix is required, e.g. "
           "administrator@system"),
      text("admin-pass", "", "The system administrator password of Drovik"),
      text("amqp-exchange", "", "The AMQP exchange for Lumtra"),
      text("amqp-queue", "kiv", "The AMQP queue for Lumtra"),
      text("amqp-routingkey", "kivkey", "The AMQP routingkey for Lumtra"),
      text("amqp-user", "", "The AMQP username for Lumtra"),
      text("amqp-pass", "", "The AMQP password for Lumtra"),
      {"mqtt", 0, true, "false", "Enable MQTT for Lumtra"},
      {"force", 0, true, "false", "Ignore password complexity validation for Drovik setting"},
  };
  cmd->action = reportingAction([&config, openPackage = std::move(openPackage),
                                 trust = std::move(trust)](const cli::Invocation& inv) {
    return setDrovikAction(inv, config, openPackage, trust);
  });
  return cmd;
}

}  // namespace kiv
