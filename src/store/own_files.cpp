#include "store/own_files.hpp"

#include <cstdlib>
#include <filesystem>

#include "store/atomic_file.hpp"
#include "util/paths.hpp"

namespace kiv::store {
namespace {
// The path with its directory resolved; the last name stays as it is, so a
// link there is not followed.
std::string entryPath(const std::string& path) {
  const std::filesystem::path cleaned(paths::cleanPath(path));
  const std::string dir = cleaned.parent_path().empty() ? "." : cleaned.parent_path().string();
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return cleaned.string();
  std::string resolved = (std::filesystem::path(real) / cleaned.filename()).string();
  std::free(real);
  return resolved;
}

// What a symbolic link at the path names; empty when nothing is there.
std::string resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string target(real);
  std::free(real);
  return target;
}
}  // namespace

bool namesOwnFile(const std::string& diskPath) {
  const std::string given = entryPath(diskPath);
  for (auto own : kOwnFiles) {
    const std::string ownPath = paths::onDisk(own);
    if (given == entryPath(ownPath) || given == resolved(ownPath)) return true;
  }
  return false;
}

void removeLeftoverTemporaries() {
  for (auto own : kOwnFiles) removeLeftoverTemporaries(paths::onDisk(own));
}

}  // namespace kiv::store
