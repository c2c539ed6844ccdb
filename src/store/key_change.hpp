#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::store {

// A new master key touches both files: the system file holds the key, the
// runtime file the secrets encrypted under it. The runtime file under the new
// key is written first, beside the old one, as a pending file whose first line
// names the system file it belongs to by its SHA-256 digest. Replacing the
// system file is the moment of the change; the pending file then replaces the
// runtime file. A run that stops in between leaves the pending file behind, and
// the next run finishes the change (the system file is the new one) or drops
// it (the system file is still the old one). Paths here are paths on disk.

// Where the pending runtime file of `runtimePath` lives.
std::string pendingRuntimePath(const std::string& runtimePath);

// Writes the pending runtime file for the system file text `systemText`.
Status writePendingRuntime(const std::string& runtimePath, std::string_view systemText,
                           std::string_view runtimeText, const std::string& shownName);

// Puts the pending runtime file in place of the runtime file.
Status commitPendingRuntime(const std::string& runtimePath);

// Removes a pending runtime file, if any.
void discardPendingRuntime(const std::string& runtimePath);

// Finishes or drops a change that an earlier run left half done.
Status finishKeyChange(const std::string& systemPath, const std::string& runtimePath);

}  // namespace kiv::store
