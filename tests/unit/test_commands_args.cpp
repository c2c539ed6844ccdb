#include <gtest/gtest.h>

#include "commands/args.hpp"
#include "store/config_service.hpp"
#include "testutil/command_runner.hpp"

namespace kiv {
namespace {
using kiv::testing::childNamed;
using kiv::testing::runAction;

constexpr std::string_view kEmptyTable =
    " Arguments \n"
    "+----+----+\n"
    "+----+----+\n";

class ArgsCommandTest : public ::testing::Test {
 protected:
  kiv::testing::ActionResult run(const char* sub, std::map<std::string, std::string> flags = {}) {
    auto result = runAction(*childNamed(*args, sub), flags);
    EXPECT_TRUE(result.status);
    return result;
  }
  std::map<std::string, std::string> table() { return config.ListValues(); }
  store::ConfigService config;
  std::unique_ptr<cli::Command> args = NewArgsCommand(config);
};

TEST_F(ArgsCommandTest, Outputs) {
  struct Step {
    const char* sub;
    std::map<std::string, std::string> flags;
    std::string out;
  };
  const std::vector<Step> steps = {
      {"list", {}, std::string(kEmptyTable)},
      {"set",
       {{"k", "kiv.system.masterkey"}, {"v", "x"}},
       "Forbid setting this argument : kiv.system.masterkey\n\n"},
      {"set", {{"v", "x"}}, "invalid argument\n"},
      {"del", {}, "invalid argument\n"},
      {"set",
       {{"k", "a"}, {"v", "bc"}},
       "Arguments\n"
       "+---+----+\n"
       "| a | bc |\n"
       "+---+----+\n"},
      {"set",
       {{"k", "jvm.heap"}},
       "   Arguments   \n"
       "+----------+----+\n"
       "|        a | bc |\n"
       "| jvm.heap |    |\n"
       "+----------+----+\n"},
      {"del",
       {{"k", "kiv.drovik-endpoint.url"}},
       "   Arguments   \n"
       "+----------+----+\n"
       "|        a | bc |\n"
       "| jvm.heap |    |\n"
       "+----------+----+\n"},
      {"del",
       {{"k", "jvm.heap"}},
       "Arguments\n"
       "+---+----+\n"
       "| a | bc |\n"
       "+---+----+\n"},
      {"del", {{"k", "a"}}, std::string(kEmptyTable)},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(run(step.sub, step.flags).out, step.out) << step.sub;
  }
  EXPECT_TRUE(table().empty());
}

TEST_F(ArgsCommandTest, AcceptsUnreservedKeysUnderReservedPrefixes) {
  run("set", {{"k", "kiv.system.extra"}, {"v", "1"}});
  run("set", {{"k", "kiv.drovik-amqp.other"}, {"v", "h"}});
  run("set", {{"k", "kiv.drovik-endpoint.url"}, {"v", "u"}});
  EXPECT_EQ(table(),
            (std::map<std::string, std::string>{{"kiv.drovik-amqp.other", "h"}, {"kiv.system.extra", "1"}}));
  EXPECT_EQ(config.GetDrovikModel().URL, "");
}

}  // namespace
}  // namespace kiv
