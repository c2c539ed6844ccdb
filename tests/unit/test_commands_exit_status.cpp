#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>

#include "commands/action_outcome.hpp"
#include "commands/entry.hpp"
#include "net/transport_error_kind.hpp"
#include "util/errno_error.hpp"

// One place decides the exit status from the kind of what failed; the kinds
// are given where failures are made and survive the wrapping on the way up.
namespace kiv {
namespace {

class StrictExit : public ::testing::Test {
 protected:
  void SetUp() override { clearNotedFailure(); }
  void TearDown() override {
    ::unsetenv("KIV_STRICT_EXIT");
    clearNotedFailure();
  }
};

TEST_F(StrictExit, StatusFollowsTheKindOnlyWhenAsked) {
  struct Case {
    const char* name;
    Status ran;
    std::optional<ErrorKind> noted;
    int plain;
    int strict;
  };
  const Case cases[] = {
      {"success", {}, std::nullopt, 0, 0},
      {"reported usage error", {}, ErrorKind::Usage, 0, 64},
      {"reported refusal", {}, ErrorKind::Trust, 0, 65},
      {"reported peer down", {}, ErrorKind::Temporary, 0, 75},
      {"reported login refused", {}, ErrorKind::Auth, 0, 77},
      {"reported other failure", {}, ErrorKind::Other, 0, 1},
      {"unknown command", fail("unknown command", ErrorKind::Usage), std::nullopt, 1, 64},
      {"lock busy before the action", fail(wrapError("load: ", Error("busy").withKind(ErrorKind::Temporary))),
       std::nullopt, 1, 75},
      {"failed export", fail("wrong key"), std::nullopt, 1, 1},
      {"re-create refused", fail(Error::exitNow(0)), ErrorKind::Trust, 0, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearNotedFailure();
    if (c.noted) noteFailure(*c.noted);
    ::unsetenv("KIV_STRICT_EXIT");
    EXPECT_EQ(exitStatusOf(c.ran), c.plain);
    ::setenv("KIV_STRICT_EXIT", "1", 1);
    EXPECT_EQ(exitStatusOf(c.ran), c.strict);
  }
}

TEST_F(StrictExit, TheFirstFailureNotedDecides) {
  ::setenv("KIV_STRICT_EXIT", "1", 1);
  noteFailure(ErrorKind::Trust);
  noteFailure(ErrorKind::Temporary);
  EXPECT_EQ(exitStatusOf({}), 65);
}

TEST(ErrorKinds, AreMadeWhereTheFailureIsMadeAndKeptByWrapping) {
  EXPECT_EQ(errnoError("connect", ECONNREFUSED).kind(), ErrorKind::Temporary);
  EXPECT_EQ(errnoError("connect", ETIMEDOUT).kind(), ErrorKind::Temporary);
  EXPECT_EQ(errnoError("open", EACCES).kind(), ErrorKind::Other);
  EXPECT_EQ(wrapError("step: ", errnoError("connect", ECONNREFUSED)).kind(), ErrorKind::Temporary);
  EXPECT_EQ(Error("outer", Error("inner").withKind(ErrorKind::Auth)).kind(), ErrorKind::Auth);
  EXPECT_EQ(Error("outer", Error("inner").withKind(ErrorKind::Auth)).withKind(ErrorKind::Usage).kind(),
            ErrorKind::Usage)
      << "the outermost kind wins";

  EXPECT_EQ(net::transportErrorKind(CURLE_COULDNT_CONNECT), ErrorKind::Temporary);
  EXPECT_EQ(net::transportErrorKind(CURLE_OPERATION_TIMEDOUT), ErrorKind::Temporary);
  EXPECT_EQ(net::transportErrorKind(CURLE_PEER_FAILED_VERIFICATION), ErrorKind::Other);
  EXPECT_EQ(net::transportErrorKind(CURLE_URL_MALFORMAT), ErrorKind::Other);
}

}  // namespace
}  // namespace kiv
