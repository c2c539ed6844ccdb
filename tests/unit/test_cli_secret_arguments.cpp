#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cli/secret_arguments.hpp"
#include "commands/entry.hpp"
#include "commands/root.hpp"
#include "store/config_service.hpp"

namespace kiv {
namespace {

// Argument memory as the kernel lays it out: the words in one block.
struct ArgumentMemory {
  explicit ArgumentMemory(const std::vector<std::string>& words) {
    for (const auto& word : words) block += word + '\0';
    for (std::size_t at = 0; at < block.size(); at += std::string_view(block.data() + at).size() + 1) {
      argv.push_back(block.data() + at);
    }
  }
  std::vector<std::string> words() const { return {argv.begin(), argv.end()}; }
  std::string block;
  std::vector<char*> argv;
};

TEST(SecretArguments, ValuesOfSecretFlagsAreOverwrittenAfterTheCopy) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> left;  // what the process's command line shows afterwards
  };
  const Case cases[] = {
      {{"kiv", "connect", "--admin-pass=S3cret", "--url=u"},
       {"kiv", "connect", "--admin-pass=xxxxxx", "--url=u"}},
      {{"kiv", "connect", "--sa-pass", "S3cret", "--amqp-pass", "Pw"},
       {"kiv", "connect", "--sa-pass", "xxxxxx", "--amqp-pass", "xx"}},
      {{"kiv", "export", "--key", "k3y", "--file=f"}, {"kiv", "export", "--key", "xxx", "--file=f"}},
      {{"kiv", "import", "--key="}, {"kiv", "import", "--key="}},
      {{"kiv", "connect", "--admin-pass"}, {"kiv", "connect", "--admin-pass"}},
      // Not a secret flag.
      {{"kiv", "connect", "--admin-user", "admin", "--passes=1"},
       {"kiv", "connect", "--admin-user", "admin", "--passes=1"}},
      // The parser takes "--" after a flag as its value and reads on, so a
      // secret after "--" is scrubbed too; a word it takes otherwise loses nothing.
      {{"kiv", "connect", "--admin-user", "--", "--admin-pass=TOP"},
       {"kiv", "connect", "--admin-user", "--", "--admin-pass=xxx"}},
      {{"kiv", "connect", "--", "--sa-pass", "Top"}, {"kiv", "connect", "--", "--sa-pass", "xxx"}},
  };
  for (const auto& [given, left] : cases) {
    SCOPED_TRACE(::testing::PrintToString(given));
    ArgumentMemory memory(given);
    auto args = cli::takeArguments(static_cast<int>(memory.argv.size()), memory.argv.data(), kSecretFlags);
    EXPECT_EQ(args, std::vector<std::string>(given.begin() + 1, given.end()));
    EXPECT_EQ(memory.words(), left);
  }
}

// Every flag that takes a password or a key, in every command, is scrubbed.
TEST(SecretArguments, EverySecretFlagOfTheCommandTreeIsListed) {
  store::ConfigService config;
  auto root = NewRootCommand("1", config);
  std::vector<std::string> secret;
  std::function<void(const cli::Command&)> walk = [&](const cli::Command& command) {
    for (const auto& flag : command.flags) {
      if (flag.name.ends_with("pass") || flag.name.ends_with("key") || flag.name.ends_with("password")) {
        // A switch holds no secret; the routing key is a name the broker shows.
        if (flag.isBool || flag.name == "amqp-routingkey") continue;
        secret.push_back(command.name() + " --" + flag.name);
        EXPECT_NE(std::find(kSecretFlags.begin(), kSecretFlags.end(), flag.name), kSecretFlags.end())
            << command.name() << " --" << flag.name;
      }
    }
    for (const auto& child : command.children) walk(*child);
  };
  walk(*root);
  for (const char* known : {"connect --admin-pass", "upgrade --admin-pass", "export --key", "import --key"}) {
    EXPECT_NE(std::find(secret.begin(), secret.end(), known), secret.end()) << known;
  }
}

}  // namespace
}  // namespace kiv
