#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "util/error.hpp"

namespace kiv::cli {

struct ParsedFlags {
  std::map<std::string, std::string> values;  // every flag, its default unless given
  std::vector<std::string> positional;
};

// Parses `--name=value`, `--name value`, `--bool`, `--bool=false`, `-s`, `-svalue`,
// `-s value`, grouped boolean shorthands and `--` with the usual error texts.
Result<ParsedFlags> parseFlags(const std::vector<FlagSpec>& specs, const std::vector<std::string>& args);

}  // namespace kiv::cli
