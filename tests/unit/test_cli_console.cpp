#include <gtest/gtest.h>

#include <sstream>

#include "cli/console.hpp"

namespace kiv {
namespace {

TEST(Console, ShowsQuestionAndTrimsAnswer) {
  struct Case {
    std::string input, answer;
    bool agrees;
  } cases[] = {
      {"yes\n", "yes", true},
      {"  yes  \nmore\n", "yes", true},
      {"yes", "yes", true},          // no line break before the end of input
      {"yes\r\n", "yes\r", false},   // a carriage return is not trimmed
      {"\tyes\n", "\tyes", false},
      {"Yes\n", "Yes", false},
      {"y\n", "y", false},
      {"\n", "", false},
      {"", "", false},
      {std::string(100000, 'x') + "\n", std::string(100000, 'x'), false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    std::string answer = GetStringFromStdin("Sure? (yes):", in, out);
    EXPECT_EQ(out.str(), "Sure? (yes):");
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(isConsent(answer), c.agrees);
  }
}

}  // namespace
}  // namespace kiv
