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
  auto root = kiv::NewRootCommand(KIV_VERSION);
  kiv::cli::addHelpCommand(*root);
  bool written = writeFile(argv[1], kiv::docgen::manPage(*root));
  written = writeFile(argv[2], kiv::docgen::bashCompletion(*root)) && written;
  return written ? 0 : 1;
}
