#pragma once

#include <optional>
#include <string>

#include "store/atomic_file.hpp"
#include "util/error.hpp"

namespace kiv::store {

// Rewrites the configuration file at `diskPath` in place, for an account that
// may write the file but not create one beside it (so AtomicFile cannot
// work): the file itself stays, with its owner and mode or with `ownership`
// when given. A run killed at any point leaves a file that reads as the old
// settings or as the new ones, because whatever the new content does not
// cover is overwritten with comment lines before the file is cut (see the
// implementation). A missing file is an error with the system's ENOENT.
Status rewriteInPlace(const std::string& diskPath, std::string content, const std::string& shownName,
                      const std::optional<Ownership>& ownership = std::nullopt);

}  // namespace kiv::store
