// The sandbox build: every file location of the tool resolves below $KIV_SANDBOX_ROOT.
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "commands/entry.hpp"
#include "util/paths.hpp"

int main(int argc, char** argv) {
  const char* root = std::getenv("KIV_SANDBOX_ROOT");
  struct stat st{};
  if (root == nullptr || root[0] != '/' || ::stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::cerr << "kiv-sandbox: KIV_SANDBOX_ROOT must name an existing absolute directory\n";
    return 2;
  }
  kiv::paths::setSandboxRoot(root);
  return kiv::toolMain(argc, argv);
}
