#include "util/paths.hpp"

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
  sandboxRoot() = std::move(root);
}

bool inSandbox() { return !sandboxRoot().empty(); }

std::string resolve(std::string_view realPath) {
  if (!inSandbox() || realPath.empty() || realPath.front() != '/') return std::string(realPath);
  return sandboxRoot() + std::string(realPath);
}

}  // namespace kiv::paths
