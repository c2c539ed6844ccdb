#include "commands/entry.hpp"

#include <iostream>

#include "commands/root.hpp"
#include "util/accounts.hpp"
#include "util/paths.hpp"

namespace kiv {

Status prepareAsRoot() {
  for (auto file : {paths::kSystemConfigFile, paths::kRuntimeConfigFile}) {
    if (auto prepared = PrepareFileForKiv(paths::resolve(file)); !prepared) return prepared;
  }
  return {};
}

int toolMain(int argc, char** argv) {
  if (IsRootUser()) {
    if (auto prepared = prepareAsRoot(); !prepared) {
      std::cout << prepared.error().message() << "\n" << std::flush;
      return 1;
    }
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto ran = Execute(KIV_VERSION, std::string(paths::kWorkingDir), args);
  if (!ran) return ran.error().isExitRequest() ? ran.error().exitStatus() : 1;
  return 0;
}

}  // namespace kiv
