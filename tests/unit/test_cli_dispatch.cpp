#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "cli/dispatch.hpp"

namespace kiv::cli {
namespace {

// A small tree with recording hooks: root(pre, post) > run (flags), fails, group > leaf.
struct Tree {
  Command root{.use = "kiv <subcommand>", .shortHelp = "tool", .version = "9"};
  std::vector<std::string> calls;
  std::ostringstream out, err;
  std::istringstream in;
  RunMode mode;
  FailureSink failures;

  explicit Tree(OutputMode output = OutputMode::Text) {
    mode.output = output;
    root.persistentPreRun = [this](const Invocation&) -> Status {
      calls.push_back("pre");
      return {};
    };
    root.persistentPostRun = [this](const Invocation&) -> Status {
      calls.push_back("post");
      return {};
    };
    auto run = std::make_unique<Command>(Command{.use = "run", .shortHelp = "runs"});
    run->flags = {{"name", 0, false, "", "a name"}, {"force", 0, true, "false", "force"}};
    run->action = [this](const Invocation& inv) -> Status {
      calls.push_back("run:" + inv.flag("name") + ":" + inv.flag("force") + ":" + std::to_string(inv.args().size()));
      return {};
    };
    root.add(std::move(run));
    auto fails = std::make_unique<Command>(Command{.use = "fails", .shortHelp = "fails"});
    fails->action = [this](const Invocation&) -> Status {
      calls.push_back("fails");
      return fail("it broke");
    };
    root.add(std::move(fails));
    auto group = std::make_unique<Command>(Command{.use = "group <subcommand>", .shortHelp = "a group"});
    group->add(std::make_unique<Command>(Command{.use = "leaf", .shortHelp = "leaf", .action = [this](const Invocation&) -> Status {
      calls.push_back("leaf");
      return {};
    }}));
    root.add(std::move(group));
  }

  Status exec(std::vector<std::string> args) {
    return executeTree(root, args, {{out, err, in}, mode, failures});
  }
};

TEST(Dispatch, ActionRunsBetweenHooksWithFlagsAndPositionals) {
  Tree tree;
  ASSERT_TRUE(tree.exec({"run", "--name", "x", "extra", "--force"}));
  EXPECT_EQ(tree.calls, (std::vector<std::string>{"pre", "run:x:true:1", "post"}));
  Tree flagsFirst;
  ASSERT_TRUE(flagsFirst.exec({"--name=y", "run"}));
  EXPECT_EQ(flagsFirst.calls, (std::vector<std::string>{"pre", "run:y:false:0", "post"}));
}

TEST(Dispatch, HelpVersionAndGroupsRunNoHook) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--help"}, {"-h"}, {"run", "--help"}, {"group"}, {"group", "nothing"}, {"--version"}, {"-v"}}) {
    Tree tree;
    ASSERT_TRUE(tree.exec(args));
    EXPECT_TRUE(tree.calls.empty());
    EXPECT_TRUE(tree.err.str().empty());
    EXPECT_FALSE(tree.out.str().empty());
  }
  Tree version;
  ASSERT_TRUE(version.exec({"--version"}));
  EXPECT_EQ(version.out.str(), "kiv version 9\n");
}

TEST(Dispatch, HelpCommandIsOrdinaryCommandWithHooks) {
  Tree tree;
  ASSERT_TRUE(tree.exec({"help", "group", "leaf"}));
  EXPECT_EQ(tree.calls, (std::vector<std::string>{"pre", "post"}));
  EXPECT_NE(tree.out.str().find("NAME:\n\tgroup leaf - leaf\n"), std::string::npos);
  Tree unknown;
  ASSERT_TRUE(unknown.exec({"help", "nope"}));
  EXPECT_TRUE(unknown.out.str().starts_with("Unknown help topic [`nope`]\nNAME:\n\tkiv - tool\n"));
}

TEST(Dispatch, UnknownCommandSuggestsAndPointsToHelp) {
  Tree tree;
  auto result = tree.exec({"rnu"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unknown command \"rnu\" for \"kiv\"\n\nDid you mean this?\n\trun\n");
  EXPECT_EQ(tree.err.str(),
            "Error: unknown command \"rnu\" for \"kiv\"\n\nDid you mean this?\n\trun\n\n"
            "Run 'kiv --help' for usage.\n");
  EXPECT_TRUE(tree.out.str().empty());
  EXPECT_TRUE(tree.calls.empty());

  Tree noSuggestion;
  ASSERT_FALSE(noSuggestion.exec({"zzzzzz"}));
  EXPECT_EQ(noSuggestion.err.str(), "Error: unknown command \"zzzzzz\" for \"kiv\"\nRun 'kiv --help' for usage.\n");
  Tree prefix;
  ASSERT_FALSE(prefix.exec({"GR"}));
  EXPECT_NE(prefix.err.str().find("\tgroup\n"), std::string::npos);
}

TEST(Dispatch, FailuresReportErrorAndUsage) {
  Tree badFlag;
  auto result = badFlag.exec({"run", "--nope"});
  ASSERT_FALSE(result);
  EXPECT_EQ(badFlag.err.str(), "Error: unknown flag: --nope\n");
  EXPECT_TRUE(badFlag.out.str().starts_with("NAME:\n\trun - runs\n"));
  EXPECT_TRUE(badFlag.calls.empty());

  Tree failing;
  ASSERT_FALSE(failing.exec({"fails"}));
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"pre", "fails"}));
  EXPECT_EQ(failing.err.str(), "Error: it broke\n");
  EXPECT_TRUE(failing.out.str().starts_with("NAME:\n\tfails - fails\n"));
}

// Under a JSON output, standard output carries a document or nothing: usage,
// help and the framework's reports go to standard error with the same text.
TEST(Dispatch, JsonOutputKeepsTextForPeopleOffStandardOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--help"}, {"run", "--help"}, {"group"}, {"help", "group", "leaf"}, {"help", "nope"},
      {"run", "--nope"}, {"fails"}, {"rnu"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Tree text;
    Tree json(OutputMode::Json);
    EXPECT_EQ(text.exec(args).has_value(), json.exec(args).has_value());
    EXPECT_EQ(json.out.str(), "");
    EXPECT_EQ(json.err.str(), text.err.str() + text.out.str());
    EXPECT_FALSE(json.err.str().empty());
  }
  Tree version(OutputMode::Json);
  ASSERT_TRUE(version.exec({"--version"}));
  EXPECT_EQ(nlohmann::json::parse(version.out.str()), nlohmann::json({{"name", "kiv"}, {"version", "9"}}));
  EXPECT_EQ(version.err.str(), "");
}

TEST(Dispatch, ExitRequestFromHookStopsSilently) {
  Tree tree;
  tree.root.persistentPreRun = [](const Invocation&) -> Status { return std::unexpected(Error::exitNow(0)); };
  auto result = tree.exec({"run"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().isExitRequest());
  EXPECT_TRUE(tree.calls.empty());
  EXPECT_TRUE(tree.err.str().empty());
  EXPECT_TRUE(tree.out.str().empty());
}

}  // namespace
}  // namespace kiv::cli
