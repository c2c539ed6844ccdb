#include "cli/secret_arguments.hpp"

#include <algorithm>
#include <cstring>

namespace kiv::cli {
namespace {

void overwrite(char* text) { std::memset(text, 'x', std::strlen(text)); }

}  // namespace

std::vector<std::string> takeArguments(int argc, char** argv, std::span<const std::string_view> secretFlags) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto isSecret = [&secretFlags](std::string_view name) {
    return std::find(secretFlags.begin(), secretFlags.end(), name) != secretFlags.end();
  };
  // A word is scrubbed wherever the flag parser could take it as a secret's
  // value; scrubbing one it takes otherwise costs nothing, the copy is made.
  // That holds after "--" too: the parser takes a "--" that follows a flag
  // as that flag's value and goes on reading flags.
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (!word.starts_with("--")) continue;
    std::string_view body = word.substr(2);
    auto equals = body.find('=');
    if (!isSecret(body.substr(0, equals))) continue;
    if (equals != std::string_view::npos) {
      overwrite(argv[i] + 2 + equals + 1);
    } else if (i + 1 < argc) {
      overwrite(argv[++i]);
    }
  }
  return args;
}

}  // namespace kiv::cli
