#pragma once

#include <string>

#include "drovik/plugin_package.hpp"
#include "drovik/session.hpp"
#include "model/records.hpp"
#include "util/error.hpp"

// The Lumtra UI plugin in Drovik: a UI extension with the plugin package
// uploaded to it, published to all tenants.
namespace kiv::drovik {

// Registers the UI extension from the package's manifest, uploads the
// package and publishes the extension. Nothing done is undone on failure.
Status InstallPlugin(const DrovikSession& session, const PluginPackage& package);

// The steps of InstallPlugin.
Result<std::string> postExtension(const DrovikSession& session, const std::string& pluginInfo);
// Announces the package under its file name with the size it had when opened.
Result<std::string> postPlugin(const DrovikSession& session, const std::string& extensionId,
                               const PluginPackage& package);
// Streams the package's bytes from its descriptor; its length is not sent ahead.
Status uploadPlugin(const DrovikSession& session, const std::string& linkUrl, const PluginPackage& package);
Status publishExtension(const DrovikSession& session, const std::string& extendID);

// The id of the first installed plugin named like the product, "" when none.
Result<std::string> QueryPlugin(const DrovikSession& session);

// Deletes the plugin file, then the UI extension. Refusals are only logged.
Status RemovePlugin(const DrovikSession& session, const std::string& pluginId);

// Creates the service account of `drovik` (or updates it when it exists),
// then replaces the product's UI plugin with `package`.
Status CreateServiceAccountAndReplacePlugin(const model::Drovik& drovik, const DrovikSession& session,
                                            const PluginPackage& package);

}  // namespace kiv::drovik
