#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace kiv::cli {

// The flags a command shows and accepts: its own, the help flag, and the version
// flag on a root that has a version.
std::vector<FlagSpec> effectiveFlags(const Command& command);

// The usage text of a command: NAME, USAGE, VERSION, COMMANDS, DESCRIPTION,
// OPTIONS and GLOBAL OPTIONS sections, aligned by a tab writer.
std::string usageText(const Command& command);
// Writes the usage text to `out`; always succeeds (a failed write is only logged).
void usageFunc(const Command& command, std::ostream& out);

// The flag lines: "  -h, --help[=false]\thelp for kiv\n", "      --url=\"\"\tThe URL\n".
std::string cliFlagUsages(std::vector<FlagSpec> flags);

// The command's use line with the parent's path and " [flags]".
std::string useLine(const Command& command);
std::string commandPath(const Command& command);

std::vector<std::string> descToLines(std::string_view text);
std::string cmdName(const Command& command, const Command& start);
std::string rpad(std::string_view text, size_t width);

}  // namespace kiv::cli
