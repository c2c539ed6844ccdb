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

// One entry `name` of a tar archive with its headers made by hand, for what
// the writer of the library would refuse or correct: a pax extended header
// with `paxRecords` (none when empty), a ustar header declaring
// `declaredSize` bytes, then `data` as it is, unpadded. Append endOfArchive()
// for a complete archive; leave it off for one truncated inside the entry.
std::string handMadeTarEntry(const std::string& name, std::int64_t declaredSize,
                             const std::vector<std::pair<std::string, std::string>>& paxRecords,
                             const std::string& data);
// The entry's data padded to whole blocks and the two empty blocks that end an archive.
std::string endOfArchive(std::size_t dataSize);

}  // namespace kiv::testing
