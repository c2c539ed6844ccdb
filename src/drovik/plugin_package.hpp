#pragma once

#include <string>

#include "util/error.hpp"

// The UI plugin package: a zip archive whose root "manifest.json" describes
// the plugin that Drovik registers.
namespace kiv::drovik {

// The plugin descriptor (JSON text) for registering the UI extension, from
// the package's "manifest.json" at its root; every text empty and every flag
// false when the package has none.
Result<std::string> readPluginInfo(const std::string& pluginPath);

}  // namespace kiv::drovik
