#include "store/own_files.hpp"

#include <sys/stat.h>

#include <optional>

#include "store/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/safe_open.hpp"

namespace kiv::store {
namespace {
// Where an entry is: its directory (by device and inode, however the path
// spells it) and its name there.
struct Place {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool operator==(const Place&) const = default;
};

std::optional<Place> placeOf(const std::string& diskPath, FinalLink finalLink) {
  auto where = resolveFile(diskPath, diskPath, finalLink);
  struct stat st {};
  if (!where || ::fstat(where->dir.get(), &st) != 0) return std::nullopt;
  return Place{st.st_dev, st.st_ino, where->name};
}
}  // namespace

bool namesOwnFile(const std::string& diskPath) {
  const auto given = placeOf(diskPath, FinalLink::Refuse);
  if (!given) return false;
  for (auto own : kOwnFiles) {
    const std::string ownPath = paths::onDisk(own);
    if (given == placeOf(ownPath, FinalLink::Refuse) || given == placeOf(ownPath, FinalLink::Follow))
      return true;
  }
  return false;
}

void removeOwnLeftoverTemporaries() {
  for (auto own : kOwnFiles) removeLeftoverTemporariesBeside(paths::onDisk(own));
}

}  // namespace kiv::store
