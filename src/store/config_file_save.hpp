#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::store {

// Saves a configuration file: through an AtomicFile (store/atomic_file.hpp),
// or, where the directory does not let this account create the temporary file
// but the file exists, by rewriting it in place (store/kv_in_place.hpp).
// Either way a run stopped at any point leaves the old settings or the new.
// Content larger than the reader takes (kMaxConfigFileBytes) is refused
// before anything is written. `shownName` names the file in errors.
Status saveConfigFile(const std::string& diskPath, std::string_view content, mode_t newMode,
                      const std::string& shownName);

// Replaces the configuration file `to` with a copy of `from` (read through a
// symbolic link where root alone controls the way), saved like every
// configuration file and owned like `from`, with its mode. Owner, mode and
// content come from the one descriptor opened, and the copy is refused when
// `from` is larger than a configuration file may be.
Status copyConfigFileKeepingOwner(const std::string& from, const std::string& to,
                                  const std::string& shownFrom, const std::string& shownTo);

}  // namespace kiv::store
