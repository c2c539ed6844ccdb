#include "commands/entry.hpp"

#include <iostream>

#include "util/accounts.hpp"
#include "util/paths.hpp"

namespace kiv {

Status prepareAsRoot() {
  for (auto file : {paths::kSystemConfigFile, paths::kRuntimeConfigFile}) {
    if (auto prepared = PrepareFileForKiv(paths::resolve(file)); !prepared) return prepared;
  }
  return {};
}

int toolMain(int /*argc*/, char** /*argv*/) {
  if (IsRootUser()) {
    if (auto prepared = prepareAsRoot(); !prepared) {
      std::cout << prepared.error().message() << "\n" << std::flush;
      return 1;
    }
  }
  return 0;
}

}  // namespace kiv
