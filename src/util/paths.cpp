/*
 * Maps the tool's absolute file names to places on disk, using one process-wide sandbox root that
 * is empty unless set. Only lookups made after setSandboxRoot see the root.
 */
#include "util/paths.hpp"

#include <filesystem>
#include <utility>

namespace kiv::paths {
namespace {
std::string& sandboxRoot() {
  static std::string root;
  return root;
}
}  // namespace

void setSandboxRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Without its trailing slashes, the root joins a path that starts with '/' with a single
  // separator.
  sandboxRoot() = std::move(root);
}

bool inSandbox() { return !sandboxRoot().empty(); }

const std::string& sandboxRootPath() { return sandboxRoot(); }

std::string resolve(std::string_view realPath) {
  if (!inSandbox() || realPath.empty() || realPath.front() != '/') return std::string(realPath);
  return sandboxRoot() + std::string(realPath);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? "." : cleaned;
}

// Cleaning comes first, so that ".." cannot climb out of the root: "/../etc/x" becomes "/etc/x"
// before the root is put in front.
std::string onDisk(std::string_view realPath) { return resolve(cleanPath(realPath)); }

}  // namespace kiv::paths
