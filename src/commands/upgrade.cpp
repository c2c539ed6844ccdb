#include "commands/upgrade.hpp"

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <utility>

#include "drovik/extension.hpp"
#include "drovik/plugin.hpp"
#include "drovik/plugin_package.hpp"
#include "log/log.hpp"
#include "net/certificate.hpp"
#include "store/config_service.hpp"
#include "util/paths.hpp"

namespace kiv {
namespace {

constexpr const char* kPluginFile = "plugin.zip";

void printError(std::ostream& out, const Error& error) { out << error.message() << "\n" << std::flush; }

// The login of this run, kept in a working copy of the stored record so that
// no credential reaches the configuration files. Without an administrator the
// service account logs in, and it may not upgrade the management service.
struct RunCredentials {
  model::Drovik drovik;
  bool pluginOnly = true;
};

RunCredentials credentialsFor(const cli::Invocation& inv) {
  store::ConfigService& config = store::GetConfigService();
  RunCredentials run{config.GetDrovikModel()};
  const std::string adminUser = inv.flag("admin-user");
  if (adminUser.empty()) {
    log::info("Use service username/password to upgrade.");
    run.drovik.Username = fmt::format("{}@system", run.drovik.ServiceUser);
    run.drovik.Password = run.drovik.ServicePass;
    return run;
  }
  run.drovik.Username = adminUser;
  run.drovik.Password = inv.flag("admin-pass");
  const model::System system = config.GetSystemModel();
  run.pluginOnly = system.PreVersion.empty() || system.PreVersion == system.Version;
  return run;
}

// The Drovik certificate, only when it is the one accepted at connect time.
std::optional<model::CertificateInfo> knownDrovikCertificate(const model::Drovik& drovik, std::ostream& out) {
  auto certificate = net::RequestCertificate(drovik.URL);
  if (!certificate) {
    log::error("Failed to fetch certificate from Drovik", {{"error", certificate.error()}});
    printError(out, certificate.error());
    return std::nullopt;
  }
  if (drovik.FingerPrints.empty() || certificate->FingerPrints != drovik.FingerPrints) {
    const Error changed("The fingerPrints of Drovik certificate has changed");
    log::error("", {{"error", changed}});
    printError(out, changed);
    return std::nullopt;
  }
  return std::move(*certificate);
}

// Replaces the product's plugin with the package at `pluginPath`.
bool replacePlugin(const drovik::DrovikSession& session, const std::string& pluginPath, std::ostream& out) {
  auto failed = [&out](const Error& error) {
    log::error("Upgrade failed when installing new plugin.", {{"error", error}});
    printError(out, error);
    return false;
  };
  // A package that cannot be read would fail the installation only after the
  // installed plugin is gone, leaving Drovik without one.
  if (auto package = drovik::readPluginInfo(pluginPath); !package) return failed(package.error());

  auto pluginId = drovik::QueryPlugin(session);
  if (!pluginId) {
    log::info("Did not find the Plugin of Lumtra, continue to upgrade.");
  } else {
    log::info("Query Plugin when upgrade", {{"pluginId ", *pluginId}});
    tryRemovePlugin(session, *pluginId);
  }

  if (auto installed = drovik::InstallPlugin(session, pluginPath); !installed)
    return failed(installed.error());
  log::info("Upgrade plugin", {{"Successfully installed plugin from Drovik for upgrading", session.URL}});
  out << "Upgraded the plugin of Lumtra successfully.\n\n" << std::flush;
  return true;
}

// Stores the identifier of the registered extension when none is stored yet.
void recordExtensionUUID(const drovik::DrovikSession& session, std::ostream& out) {
  store::ConfigService& config = store::GetConfigService();
  model::Drovik stored = config.GetDrovikModel();
  if (!stored.ExtensionUUID.empty()) return;

  auto extension = drovik::QueryKivExtension(session);
  if (!extension) {
    log::error("Failed to query KIV extension", {{"error", extension.error()}});
    printError(out, extension.error());
    return;
  }
  auto uuid = drovik::extUUIDFromURL(extension->href);
  if (!uuid) {
    log::error("Can not find uuid from href", {{"HREF", extension->href}});
    out << fmt::format("Can not find uuid from href {}\n", extension->href) << std::flush;
    return;
  }
  stored.ExtensionUUID = *uuid;
  config.SetDrovikModel(stored);
  log::info("Saved extension uuid", {{"UUID", *uuid}});
}

}  // namespace

Status upgradeSystem(const cli::Invocation& inv, const UpgradeOptions& options) {
  std::ostream& out = inv.out();
  const RunCredentials run = credentialsFor(inv);

  auto certificate = knownDrovikCertificate(run.drovik, out);
  if (!certificate) return {};

  auto session = drovik::NewDrovikSession(run.drovik, certificate->X509Cert);
  if (!session) {
    printError(out, session.error());
    return {};
  }

  const std::string pluginPath = paths::resolve(fmt::format("{}/{}", paths::kWorkingDir, kPluginFile));
  if (!replacePlugin(*session, pluginPath, out)) return {};

  if (!run.pluginOnly) {
    if (auto upgraded = mgmt::TriggerJavaServiceUpgrade(session->AccessToken, options.managementHost, out,
                                                        options.polling);
        !upgraded) {
      log::error("Upgrade management service failed.", {{"error", upgraded.error()}});
      printError(out, upgraded.error());
      return {};
    }
    log::info("Upgraded management service successfully.");
  }

  recordExtensionUUID(*session, out);
  return {};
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

std::unique_ptr<cli::Command> NewUpgradeCommand() {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "upgrade";
  cmd->shortHelp = "Upgrade the Lumtra";
  cmd->flags = {
      {"admin-user", 0, false, "",
       "The system administrator username of Drovik. Domain suffix is required, e.g. administrator@system"},
      {"admin-pass", 0, false, "", "The system administrator password of Drovik"}};
  cmd->action = [](const cli::Invocation& inv) { return upgradeSystem(inv); };
  return cmd;
}

}  // namespace kiv
