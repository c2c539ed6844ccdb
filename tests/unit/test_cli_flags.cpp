#include <gtest/gtest.h>

#include "cli/flags.hpp"

namespace kiv::cli {
namespace {

const std::vector<FlagSpec> kSpecs = {
    {"url", 0, false, "", "url"},
    {"k", 0, false, "", "key"},
    {"queue", 'q', false, "kiv", "queue"},
    {"force", 0, true, "false", "force"},
    {"show-password", 's', true, "false", "show"},
    {"help", 'h', true, "false", "help"},
};

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> expected;
    std::vector<std::string> positional;
  } cases[] = {
      {{}, {{"url", ""}, {"queue", "kiv"}, {"force", "false"}}, {}},
      {{"--url=https://d/x=y"}, {{"url", "https://d/x=y"}}, {}},
      {{"--url", "u", "--k", "key"}, {{"url", "u"}, {"k", "key"}}, {}},
      {{"--url", "--force"}, {{"url", "--force"}, {"force", "false"}}, {}},
      {{"--force"}, {{"force", "true"}}, {}},
      {{"--force=false", "--force=T"}, {{"force", "true"}}, {}},
      {{"-s"}, {{"show-password", "true"}}, {}},
      {{"-sh"}, {{"show-password", "true"}, {"help", "true"}}, {}},
      {{"-qname"}, {{"queue", "name"}}, {}},
      {{"-q", "name"}, {{"queue", "name"}}, {}},
      {{"-q=name"}, {{"queue", "name"}}, {}},
      {{"a", "--url=u", "b"}, {{"url", "u"}}, {"a", "b"}},
      {{"--", "--url=u", "-"}, {{"url", ""}}, {"--url=u", "-"}},
      {{"-"}, {}, {"-"}},
      {{"--url=1", "--url=2"}, {{"url", "2"}}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parseFlags(kSpecs, c.args);
    ASSERT_TRUE(parsed) << parsed.error().message();
    for (const auto& [name, value] : c.expected) EXPECT_EQ(parsed->values[name], value) << name;
    EXPECT_EQ(parsed->positional, c.positional);
  }
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-sx"}, "unknown shorthand flag: 'x' in -sx"},
      {{"--url"}, "flag needs an argument: --url"},
      {{"-q"}, "flag needs an argument: 'q' in -q"},
      {{"---url"}, "bad flag syntax: ---url"},
      {{"--force=yes"},
       "invalid argument \"yes\" for \"--force\" flag: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {{"-s=2"},
       "invalid argument \"2\" for \"-s, --show-password\" flag: strconv.ParseBool: parsing \"2\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto parsed = parseFlags(kSpecs, c.args);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

}  // namespace
}  // namespace kiv::cli
