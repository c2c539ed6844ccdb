// kiv-docgen: writes the manual page and the bash completion of kiv from the
// command tree the binary itself builds, so that the build can never ship
// documentation of commands or flags that differ from the program's.
#include <fstream>
#include <iostream>
#include <string>

#include "cli/dispatch.hpp"
#include "commands/root.hpp"
#include "docgen/completion.hpp"
#include "docgen/man_page.hpp"
#include "docgen/man_text.hpp"
#include "docgen/tree.hpp"

namespace {

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) {
    std::cerr << "kiv-docgen: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kiv-docgen <man-page> <bash-completion>\n";
    return 2;
  }
  // Only the tree's shape is read: no action runs, so an empty store serves.
  kiv::store::ConfigService config;
  auto root = kiv::NewRootCommand(KIV_VERSION, config);
  kiv::cli::addHelpCommand(*root);
  // A required flag that a command no longer has would be documented wrongly.
  bool fits = true;
  for (const auto& node : kiv::docgen::walk(*root)) {
    for (const auto& name : kiv::docgen::unknownRequiredFlags(node.path, *node.command)) {
      std::cerr << "kiv-docgen: " << node.path << " has no flag --" << name << " to mark as required\n";
      fits = false;
    }
  }
  if (!fits) return 1;
  bool written = writeFile(argv[1], kiv::docgen::manPage(*root));
  written = writeFile(argv[2], kiv::docgen::bashCompletion(*root)) && written;
  return written ? 0 : 1;
}
