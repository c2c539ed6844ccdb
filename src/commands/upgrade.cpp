#include "commands/upgrade.hpp"

#include <fmt/format.h>

#include <ostream>
#include <utility>

#include "cli/console.hpp"
#include "commands/action_outcome.hpp"
#include "commands/output_mode.hpp"
#include "commands/root_trust.hpp"
#include "commands/scripted_env.hpp"
#include "drovik/extension.hpp"
#include "drovik/plugin.hpp"
#include "drovik/plugin_package.hpp"
#include "log/log.hpp"
#include "net/certificate.hpp"
#include "store/config_service.hpp"
#include "store/trust_records.hpp"
#include "util/paths.hpp"
#include "util/peer_text.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {

// The login of this run, kept in a working copy of the stored record so that
// no credential reaches the configuration files. Without an administrator the
// service account logs in, and it may not upgrade the management service.
struct RunCredentials {
  model::Drovik drovik;
  bool pluginOnly = true;
  std::string previousVersion;  // the management service's, when it is upgraded too
};

RunCredentials credentialsFor(const cli::Invocation& inv, const store::ConfigService& config) {
  RunCredentials run{config.GetDrovikModel(), true, ""};
  const std::string adminUser = inv.flag("admin-user");
  const std::string adminPass =
      scripted::secretFrom(inv.mode(), inv.flag("admin-pass"), scripted::kAdminPass);
  if (adminUser.empty()) {
    log::info("Use service username/password to upgrade.");
    run.drovik.Username = fmt::format("{}@system", run.drovik.ServiceUser);
    run.drovik.Password = run.drovik.ServicePass;
    return run;
  }
  run.drovik.Username = adminUser;
  run.drovik.Password = adminPass;
  const model::System system = config.GetSystemModel();
  run.pluginOnly = system.PreVersion.empty() || system.PreVersion == system.Version;
  run.previousVersion = system.PreVersion;
  return run;
}

// The Drovik certificate, only when it is the one accepted at connect time
// and root's record for the stored URL's origin agrees, or root pinned it:
// the stored URL and fingerprint are the owner account's to change, the
// record and the pin are root's, and the administrator's password must go
// only where root pointed. An appliance on which root never recorded a server
// (configured by an older version) keeps the stored fingerprint, with a
// warning, until the next connect or pin records one.
std::expected<model::CertificateInfo, StepFailure> knownDrovikCertificate(const cli::Invocation& inv,
                                                                          const model::Drovik& drovik,
                                                                          const TrustKeeper& trust) {
  auto certificate = net::RequestCertificate(drovik.URL);
  if (!certificate) return failedWith(certificate.error(), "Failed to fetch certificate from Drovik");
  auto pinned = scripted::pinnedAnswer(inv.mode(), scripted::kDrovikFingerprint, certificate->FingerPrints);
  if (pinned && !pinned->agreed) {
    scripted::explainPinRefusal(inv, pinned, certificate->FingerPrints);
    return failedWithRecord("", "Drovik certificate refused by the pinned fingerprint",
                            {{"variable", pinned->variable}, {"offered", certificate->FingerPrints}},
                            ErrorKind::Trust);
  }
  if (drovik.FingerPrints.empty() || certificate->FingerPrints != drovik.FingerPrints) {
    return failedWith(Error("The fingerPrints of Drovik certificate has changed"), "");
  }
  const RootTrust root = rootTrustFor(store::drovikOrigin(drovik.URL), certificate->FingerPrints, trust);
  if (pinned) {
    rememberAccepted(root, certificate->FingerPrints, consoleOut(inv), trust);
    return std::move(*certificate);
  }
  switch (root.view) {
    case RootView::Agrees:
      break;
    case RootView::NoRecords:
      inv.err()
          << fmt::format(
                 "kiv: warning: root has recorded no accepted server yet ({}); the Drovik fingerprint "
                 "stored in {} is trusted until the next connect or KIV_DROVIK_FINGERPRINT records one\n",
                 paths::kTrustRecordsFile, paths::kRuntimeConfigFile)
          << std::flush;
      break;
    case RootView::Unreadable:
      return failedWithRecord(
          fmt::format("The Drovik certificate cannot be checked against the servers root accepted: this run "
                      "cannot read {}. Pin it with {}.\n",
                      paths::kTrustRecordsFile, scripted::kDrovikFingerprint),
          "Drovik certificate not accepted by root",
          {{"origin", root.origin}, {"offered", certificate->FingerPrints}}, ErrorKind::Trust);
    case RootView::Unrecorded:
    case RootView::Differs:
      return failedWithRecord(
          fmt::format("The Drovik server stored in {} was changed outside kiv: root has not accepted this "
                      "certificate for {}. Run connect to accept it, or pin it with {}.\n",
                      paths::kRuntimeConfigFile, PeerText(root.origin), scripted::kDrovikFingerprint),
          "Drovik certificate not accepted by root",
          {{"origin", root.origin}, {"offered", certificate->FingerPrints}}, ErrorKind::Trust);
  }
  return std::move(*certificate);
}

// Replaces the product's plugin with the appliance's package, opened once:
// what is checked here is what is uploaded.
ActionOutcome replacePlugin(const drovik::DrovikSession& session, std::ostream& out,
                            const drovik::PackageOpener& openPackage) {
  constexpr std::string_view kFailed = "Upgrade failed when installing new plugin.";
  // A package that cannot be read would fail the installation only after the
  // installed plugin is gone, leaving Drovik without one.
  auto package = openPackage();
  if (!package) return failedWith(package.error(), kFailed);

  auto pluginId = drovik::QueryPlugin(session);
  if (!pluginId) {
    log::info("Did not find the Plugin of Lumtra, continue to upgrade.");
  } else {
    log::info("Query Plugin when upgrade", {{"pluginId ", *pluginId}});
    tryRemovePlugin(session, *pluginId);
  }

  showProgress(fmt::format("Uploading the UI plugin ({} bytes)...", package->size));
  if (auto installed = drovik::InstallPlugin(session, *package); !installed)
    return failedWith(installed.error(), kFailed);
  log::info("Upgrade plugin", {{"Successfully installed plugin from Drovik for upgrading", session.URL}});
  out << "Upgraded the plugin of Lumtra successfully.\n\n" << std::flush;
  return {};
}

// Stores the identifier of the registered extension when none is stored yet.
ActionOutcome recordExtensionUUID(const drovik::DrovikSession& session, store::ConfigService& config) {
  model::Drovik stored = config.GetDrovikModel();
  if (!stored.ExtensionUUID.empty()) return {};

  auto extension = drovik::QueryKivExtension(session);
  if (!extension) return failedWith(extension.error(), "Failed to query KIV extension");
  auto uuid = drovik::extUUIDFromURL(extension->href.bytes());
  if (!uuid) {
    return failedWithRecord(fmt::format("Can not find uuid from href {}\n", extension->href),
                            "Can not find uuid from href", {{"HREF", extension->href}}, ErrorKind::Other);
  }
  stored.ExtensionUUID = *uuid;
  config.SetDrovikModel(stored);
  log::info("Saved extension uuid", {{"UUID", *uuid}});
  return {};
}

// Progress of a running upgrade of the management service, one line a poll.
void showUpgradePoll(const mgmt::UpgradeResponse& poll) {
  std::size_t done = 0;
  for (const mgmt::UpgradeStep& step : poll.Steps) done += step.Complete ? 1 : 0;
  showProgress(fmt::format("Upgrading the management service: {}, {} of {} steps done", poll.Status, done,
                           poll.Steps.size()));
}

ActionOutcome upgradeRun(const cli::Invocation& inv, store::ConfigService& config,
                         const UpgradeOptions& options) {
  std::ostream& out = inv.out();
  if (auto pins = scripted::checkPinnedFingerprints(inv.mode()); !pins)
    return failedText(pins.error().message() + "\n", ErrorKind::Usage);
  const RunCredentials run = credentialsFor(inv, config);

  auto certificate = knownDrovikCertificate(inv, run.drovik, options.trust);
  if (!certificate) return std::unexpected(std::move(certificate.error()));

  showProgress(fmt::format("Logging in to Drovik at {} as {}...", run.drovik.URL, run.drovik.Username));
  auto session = drovik::NewDrovikSession(run.drovik, certificate->X509Cert);
  if (!session) return failedText(session.error().message() + "\n");

  if (auto replaced = replacePlugin(*session, out, options.openPackage); !replaced) return replaced;

  if (!run.pluginOnly) {
    mgmt::UpgradePolling polling = options.polling;
    if (!polling.progress) polling.progress = showUpgradePoll;
    showProgress("Upgrading the management service...");
    if (auto upgraded = mgmt::TriggerJavaServiceUpgrade(run.previousVersion, session->AccessToken,
                                                        options.managementHost, out, polling);
        !upgraded) {
      return failedWith(upgraded.error(), "Upgrade management service failed.");
    }
    log::info("Upgraded management service successfully.");
  }

  return recordExtensionUUID(*session, config);
}

}  // namespace

Status upgradeSystem(const cli::Invocation& inv, store::ConfigService& config,
                     const UpgradeOptions& options) {
  return reportOutcome(upgradeRun(inv, config, options), inv);
}

void tryRemovePlugin(const drovik::DrovikSession& session, const std::string& pluginID) {
  if (pluginID.empty()) return;
  log::info("Upgrade Plugin", {{"Found an existing plugin in Drovik", session.URL}});
  if (auto removed = drovik::RemovePlugin(session, pluginID); !removed) {
    log::error("Upgrade failed when removing old plugin.", {{"error", removed.error()}});
    return;
  }
  log::info("Upgrade Plugin", {{"Successfully remove plugin from Drovik for upgrading", session.URL}});
}

std::unique_ptr<cli::Command> NewUpgradeCommand(store::ConfigService& config,
                                                drovik::PackageOpener openPackage, TrustKeeper trust) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "upgrade";
  cmd->shortHelp = "Upgrade the Lumtra";
  cmd->flags = {
      {"admin-user", 0, false, "",
       "The system administrator username of Drovik. Domain suffix is required, e.g. administrator@system"},
      {"admin-pass", 0, false, "", "The system administrator password of Drovik"}};
  UpgradeOptions options;
  options.openPackage = std::move(openPackage);
  options.trust = std::move(trust);
  cmd->action = [&config, options = std::move(options)](const cli::Invocation& inv) {
    return upgradeSystem(inv, config, options);
  };
  return cmd;
}

}  // namespace kiv
