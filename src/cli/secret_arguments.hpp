#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::cli {

// The words after the program name, copied out of the process's argument
// memory; then the value of every flag named in `secretFlags` ("--name=value",
// or "--name" and the word after it, wherever they stand) is overwritten
// there with "x", as database clients do, so that other accounts reading the
// process's command line (/proc/PID/cmdline, ps) no longer see it. What
// remains is the moment between the start of the process and this call, and
// the length of each value.
std::vector<std::string> takeArguments(int argc, char** argv, std::span<const std::string_view> secretFlags);

}  // namespace kiv::cli
