#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kiv::testing {

// A tar archive (pax) with one sparse regular-file entry `name` whose header
// declares `declaredSize` bytes while the archive holds only a few KiB: a
// block of data at the start, the rest a hole.
void writeSparseArchive(const std::string& path, const std::string& name, std::int64_t declaredSize);

// A tar archive (pax) of regular files, each a name and its content, in order.
void writeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace kiv::testing
