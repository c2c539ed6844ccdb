#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"
#include "util/fd.hpp"

// The UI plugin package: a zip archive whose root "manifest.json" describes
// the plugin that Drovik registers.
namespace kiv::drovik {

// A package is a few MiB; a larger file at its path is refused before it is
// opened as an archive or uploaded.
inline constexpr long long kMaxPluginPackageBytes = 256LL << 20;

// The package opened for reading the way every outside file is
// (util/safe_open.hpp): a FIFO or a device is refused, so is a file larger
// than kMaxPluginPackageBytes. Errors name `pluginPath`.
Result<Fd> openPluginPackage(const std::string& pluginPath);

// The plugin descriptor (JSON text) for registering the UI extension, from
// the package's "manifest.json" at its root; every text empty and every flag
// false when the package has none.
Result<std::string> readPluginInfo(const std::string& pluginPath);

// The size of the package for a progress line; 0 when it cannot be read.
std::uintmax_t packageSize(const std::string& pluginPath);

}  // namespace kiv::drovik
