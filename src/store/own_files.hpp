#pragma once

#include <array>
#include <string>
#include <string_view>

#include "util/paths.hpp"

namespace kiv::store {

// The files the tool keeps in the configuration directory (real locations).
inline constexpr std::array<std::string_view, 5> kOwnFiles = {
    paths::kSystemConfigFile, paths::kRuntimeConfigFile, paths::kPendingRuntimeFile,
    paths::kPreviousRuntimeFile, paths::kConfigLockFile};

// True when the on-disk path names one of kOwnFiles, however it is written:
// "." and ".." and symbolic links in its directories are resolved (as
// resolveFile resolves them), and the file a symbolic link at an own file's
// path names counts as that file.
bool namesOwnFile(const std::string& diskPath);

// Removes the temporary files that stopped saves left beside the own files.
// Only under the configuration lock, which every run that writes them holds.
void removeOwnLeftoverTemporaries();

}  // namespace kiv::store
