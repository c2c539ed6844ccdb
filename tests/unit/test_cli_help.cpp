#include <gtest/gtest.h>

#include "cli/help.hpp"
#include "cli/tabwriter.hpp"
#include "commands/root.hpp"
#include "store/config_service.hpp"
#include "testutil/log_capture.hpp"

#include <sstream>

namespace kiv::cli {
namespace {

const Command& child(const Command& parent, const std::string& name) {
  for (const auto& c : parent.children) {
    if (c->name() == name) return *c;
  }
  throw std::runtime_error("no command " + name);
}

TEST(Usage, RootHasEverySectionInOrder) {
  store::ConfigService config;
  auto root = NewRootCommand("1.2.3", config);
  root->add(std::make_unique<Command>(Command{.use = "help [command]", .shortHelp = "Help about any command"}));
  EXPECT_EQ(usageText(*root),
            "NAME:\n"
            "\tkiv - The Drovik Lumtra\n"
            "\t(KIV) Command-line tool\n"
            "\n"
            "USAGE:\n"
            "\tkiv <subcommand> [flags]\n"
            "\n"
            "VERSION:\n"
            "\t1.2.3\n"
            "\n"
            "COMMANDS:\n"
            "\targs       \tAdd additional arguments of KIV service\n"
            "\tconnect    \tSet up Drovik configuration\n"
            "\texport     \tExport Lumtra configuration\n"
            "\thelp       \tHelp about any command\n"
            "\timport     \tImport Lumtra configuration\n"
            "\tinit       \tInitialize the software with specified AES mode, Block-Size and Padding\n"
            "\tk8s-cluster\tKubernetes cluster of Drovik.\n"
            "\tshow       \tShow Drovik endpoint and service account.\n"
            "\tupgrade    \tUpgrade the Lumtra\n"
            "\n"
            "OPTIONS:\n"
            "  -h, --help[=false]\thelp for kiv\n"
            "  -v, --version[=false]\tversion for kiv\n"
            "\n");
}

TEST(Usage, NestedCommandShowsPathAndAlignedOptions) {
  store::ConfigService config;
  auto root = NewRootCommand("1", config);
  const Command& setAddress = child(child(*root, "k8s-cluster"), "set-address");
  EXPECT_EQ(usageText(setAddress),
            "NAME:\n"
            "\tk8s-cluster set-address - Set external address for kubernetes master node.\n"
            "\n"
            "USAGE:\n"
            "\tkiv k8s-cluster set-address [flags]\n"
            "\n"
            "OPTIONS:\n"
            "      --cluster-ref-id=\"\"\tCluster Ref ID\n"
            "      --external-address=\"\"\tExternal Address\n"
            "  -h, --help[=false]\t\thelp for set-address\n"
            "\n");
}

TEST(Usage, GroupListsItsSubcommandsWithoutHelpCommand) {
  store::ConfigService config;
  auto root = NewRootCommand("1", config);
  std::string text = usageText(child(*root, "args"));
  EXPECT_NE(text.find("COMMANDS:\n\tdel        \tDelete one argument of KIV service.\n"
                      "\tlist       \tList all additional arguments of KIV service.\n"
                      "\tset        \tSet the value of one argument for KIV service.\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("VERSION:"), std::string::npos);
}

TEST(Usage, FlagLinesByKind) {
  EXPECT_EQ(cliFlagUsages({{"show-password", 's', true, "false", "Show password directly!"},
                           {"amqp-queue", 0, false, "kiv", "The AMQP queue"},
                           {"key", 0, false, "", "The key"},
                           {"old", 0, false, "", "gone", true}}),
            "      --amqp-queue=\"kiv\"\tThe AMQP queue\n"
            "      --key=\"\"\tThe key\n"
            "  -s, --show-password[=false]\tShow password directly!\n");
}

TEST(Usage, DescriptionSectionForLongHelp) {
  Command root{.use = "kiv", .shortHelp = "x", .version = "1"};
  auto& help = root.add(std::make_unique<Command>(
      Command{.use = "help [command]", .shortHelp = "Help", .longHelp = "\n First line.\nSecond line.\t\n"}));
  std::string text = usageText(help);
  EXPECT_NE(text.find("DESCRIPTION:\n\tFirst line.\n\tSecond line.\n\nOPTIONS:\n"), std::string::npos) << text;
}

// Takes the first `room` characters, then refuses like a closed pipe.
class ClosingOutput : public std::streambuf {
 public:
  explicit ClosingOutput(size_t room) : room_(room) {}
  std::string taken;

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof()) || taken.size() >= room_) return traits_type::eof();
    taken += traits_type::to_char_type(ch);
    return ch;
  }

 private:
  size_t room_;
};

TEST(Usage, AFailedWriteIsLoggedAndWhatWasWrittenStays) {
  testing::LogCapture log;
  store::ConfigService config;
  auto root = NewRootCommand("1.2.3", config);
  std::ostringstream fine;
  usageFunc(*root, fine);
  EXPECT_EQ(fine.str(), usageText(*root));
  EXPECT_TRUE(log.records().empty());

  ClosingOutput closing(10);
  std::ostream out(&closing);
  usageFunc(*root, out);
  EXPECT_EQ(closing.taken, usageText(*root).substr(0, 10));
  auto records = log.withMessage("Failed to flush tab");
  ASSERT_EQ(records.size(), 1u) << log.text();
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_TRUE(records[0].contains("error"));
}

TEST(Helpers, RpadCmdNameDescToLines) {
  EXPECT_EQ(rpad("ab", 4), "ab  ");
  EXPECT_EQ(rpad("abcdef", 4), "abcdef");
  EXPECT_EQ(descToLines("\t a\nb \n"), (std::vector<std::string>{"a", "b"}));
  store::ConfigService config;
  auto root = NewRootCommand("1", config);
  EXPECT_EQ(cmdName(child(child(*root, "args"), "set"), *root), "args set");
  EXPECT_EQ(useLine(child(child(*root, "args"), "set")), "kiv args set [flags]");
}

TEST(TabWriter, ColumnsFollowBlocksOfConsecutiveLines) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\tb\n", "a\tb\n"},
      {"abcdefgh\tx\nab\ty\n", "abcdefgh\tx\nab\t\ty\n"},
      {"abc\tx\nplain line\nabcdefghij\ty\n", "abc\tx\nplain line\nabcdefghij\ty\n"},
      {"\ta\tb\n\tabcdefghi\tc\n", "\ta\t\tb\n\tabcdefghi\tc\n"},
      {"no newline\tat end", "no newline\tat end"},
      {"", ""},
  };
  for (const auto& c : cases) {
    TabWriter writer(0, 8, 1);
    writer.write(c.in);
    EXPECT_EQ(writer.flush(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace kiv::cli
