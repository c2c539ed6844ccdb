#pragma once

#include <string>
#include <string_view>

namespace kiv::paths {

// The tool names its files by their real, absolute locations ("/etc/KIVSystem").
// The sandbox build sets a root once at start-up and every location then resolves
// below it; texts shown to people (log fields, archive entry names) keep the real names.
void setSandboxRoot(std::string root);
bool inSandbox();
// The sandbox root on disk; empty outside the sandbox build.
const std::string& sandboxRootPath();

// The on-disk location for a real absolute path.
std::string resolve(std::string_view realPath);

// Lexically cleaned (".", "..", repeated and trailing separators resolved).
std::string cleanPath(std::string_view path);
// Where a real location ("/etc/KIVSystem") lives on disk, cleaned first.
std::string onDisk(std::string_view realPath);

inline constexpr std::string_view kSystemConfigFile = "/etc/KIVSystem";
inline constexpr std::string_view kRuntimeConfigFile = "/etc/KIVEnvironments";
// The runtime file under a new master key until the system file holds that key.
inline constexpr std::string_view kPendingRuntimeFile = "/etc/KIVEnvironments.new";
// The runtime file as it was before a re-created system file emptied it.
inline constexpr std::string_view kPreviousRuntimeFile = "/etc/KIVEnvironments.old";
// The lock that keeps two runs of the tool from losing each other's changes.
inline constexpr std::string_view kConfigLockFile = "/etc/KIVSystem.lock";
// The servers root accepted: root's own, mode 0600, never the service account's.
inline constexpr std::string_view kTrustRecordsFile = "/etc/KIVTrust";
inline constexpr std::string_view kWorkingDir = "/opt/tarsel/kiv";
// The UI plugin package that connect and upgrade install.
inline constexpr std::string_view kPluginPackageFile = "/opt/tarsel/kiv/plugin.zip";
inline constexpr std::string_view kServiceAccount = "tarsel-kiv";

}  // namespace kiv::paths
