#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "util/error.hpp"

namespace kiv::cli {

// Selects the command named by the leading words, parses its flags and runs it
// between the nearest persistent hooks. Help, the version flag and commands
// without an action show text and run no hook. A failure is reported on
// `err` ("Error: ...") with the pointer to --help or the command's usage, and
// returned; an exit request from a hook is returned unreported. Under
// OutputMode::Json usage text goes to `err` as well, so that standard output
// carries nothing but a document, and the version flag prints one.
Status executeTree(Command& root, const std::vector<std::string>& args, const Run& run);

// Attaches the framework's help command ("help [command]") to a root that has
// subcommands, once. executeTree does this itself; tools that walk the finished
// tree call it first so that they see what the binary offers.
void addHelpCommand(Command& root);

// Names of available subcommands within edit distance 2 of `typed`, or that it prefixes.
std::vector<std::string> suggestionsFor(const Command& command, const std::string& typed);

}  // namespace kiv::cli
