#pragma once

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "commands/root_trust.hpp"
#include "drovik/plugin_package.hpp"
#include "drovik/session.hpp"
#include "mgmt/service_call.hpp"
#include "mgmt/upgrade_client.hpp"
#include "store/config_service.hpp"

namespace kiv {

// "upgrade": replace the UI plugin, upgrade the management service after a
// version change, and record the extension identifier in `config`.
std::unique_ptr<cli::Command> NewUpgradeCommand(
    store::ConfigService& config, drovik::PackageOpener openPackage = drovik::OpenInstalledPluginPackage,
    TrustKeeper trust = {});

// Where an upgrade run finds the management service and how it waits for it.
struct UpgradeOptions {
  std::string managementHost{mgmt::kManagementHost};
  mgmt::UpgradePolling polling;
  drovik::PackageOpener openPackage = drovik::OpenInstalledPluginPackage;
  TrustKeeper trust;
};

// The command's action on the configuration the pre-run hook loaded into
// `config`. Every failure is printed on the invocation's console, logged and
// noted for the exit status; none is returned.
Status upgradeSystem(const cli::Invocation& inv, store::ConfigService& config,
                     const UpgradeOptions& options = {});

// Removes the installed plugin `pluginID` (nothing when empty). A failure is
// only logged: the upgrade installs the new plugin all the same.
void tryRemovePlugin(const drovik::DrovikSession& session, const std::string& pluginID);

}  // namespace kiv
