#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/error.hpp"
#include "util/fd.hpp"

// The UI plugin package: a zip archive whose root "manifest.json" describes
// the plugin that Drovik registers.
namespace kiv::drovik {

// A package is a few MiB; a larger file at its path is refused before it is
// opened as an archive or uploaded.
inline constexpr long long kMaxPluginPackageBytes = 256LL << 20;

// The package, opened once: the descriptor that every later step reads, its
// size when it was opened, and the descriptor built from its manifest. The
// manifest checked, the size announced to Drovik and the bytes uploaded all
// come from `file`, whatever happens at the package's name meanwhile. Plain
// data besides the descriptor, so that the value can be handed to another
// process with the descriptor passed beside it.
struct PluginPackage {
  Fd file;
  std::uint64_t size = 0;
  // The path it was opened at, for messages and the log.
  std::string path;
  // The plugin descriptor (JSON text) for registering the UI extension, from
  // the package's "manifest.json" at its root; every text empty and every
  // flag false when the package has none.
  std::string pluginInfo;

  // The name the upload is announced under: the path after its last "/".
  std::string fileName() const;
};

// Opens the package at `pluginPath` the way every outside file is opened
// (util/safe_open.hpp): a link only where root alone controls the way, no
// second hard link, no FIFO or device, nothing larger than
// kMaxPluginPackageBytes; then reads its manifest from the descriptor.
// Errors name `pluginPath`.
Result<PluginPackage> OpenPluginPackage(const std::string& pluginPath);
// The two halves of OpenPluginPackage, for two processes: the guarded open
// and size check (pluginInfo left empty), then the manifest read from the
// descriptor, where the archive reader runs.
Result<PluginPackage> OpenPluginPackageFile(const std::string& pluginPath);
Status ReadPluginManifest(PluginPackage& package);

// The appliance's own package (paths::kPluginPackageFile), which connect and
// upgrade install.
Result<PluginPackage> OpenInstalledPluginPackage();

// Where a command gets the installed package from: OpenInstalledPluginPackage
// in one process; the monitor's descriptor in a worker (privsep/worker_link.hpp).
using PackageOpener = std::function<Result<PluginPackage>()>;

}  // namespace kiv::drovik
