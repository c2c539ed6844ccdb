#pragma once

#include <cstdint>
#include <string>

namespace kiv::testing {

// A tar archive (pax) with one sparse regular-file entry `name` whose header
// declares `declaredSize` bytes while the archive holds only a few KiB: a
// block of data at the start, the rest a hole.
void writeSparseArchive(const std::string& path, const std::string& name, std::int64_t declaredSize);

}  // namespace kiv::testing
