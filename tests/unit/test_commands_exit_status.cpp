#include <gtest/gtest.h>

#include <netdb.h>

#include <curl/curl.h>

#include <cerrno>

#include "commands/action_outcome.hpp"
#include "commands/entry.hpp"
#include "net/transport_error_kind.hpp"
#include "testutil/command_runner.hpp"
#include "util/errno_error.hpp"

// One place decides the exit status from the kind of what failed; the kinds
// are given where failures are made and survive the wrapping on the way up.
namespace kiv {
namespace {

cli::RunMode strictMode(bool strict) {
  cli::RunMode mode;
  mode.strictExit = strict;
  return mode;
}

TEST(StrictExit, StatusFollowsTheKindOnlyWhenAsked) {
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
    cli::FailureSink failures;
    if (c.noted) failures.note(*c.noted);
    EXPECT_EQ(exitStatusOf(c.ran, strictMode(false), failures), c.plain);
    EXPECT_EQ(exitStatusOf(c.ran, strictMode(true), failures), c.strict);
  }
}

TEST(StrictExit, TheFirstFailureNotedDecides) {
  cli::FailureSink failures;
  failures.note(ErrorKind::Trust);
  failures.note(ErrorKind::Temporary);
  EXPECT_EQ(exitStatusOf({}, strictMode(true), failures), 65);
}

// A reported failure reaches the status through the invocation's own sink,
// and its reason line the invocation's standard error, in strict mode only.
TEST(StrictExit, AReportedFailureIsNotedInTheRunItBelongsTo) {
  const cli::Command command{.use = "fails",
                             .action = reportingAction([](const cli::Invocation&) -> ActionOutcome {
                               return failedWithRecord("", "peer down", {}, ErrorKind::Temporary,
                                                       "the peer is down");
                             })};
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "plain");
    testing::TestRun run(strictMode(strict));
    const cli::Invocation inv({}, {}, run.run());
    ASSERT_TRUE(command.action(inv));
    EXPECT_EQ(exitStatusOf({}, run.mode, run.failures), strict ? 75 : 0);
    EXPECT_EQ(run.err.str(), strict ? "kiv: the peer is down\n" : "");
    EXPECT_EQ(run.out.str(), "");
  }
  testing::TestRun other(strictMode(true));
  EXPECT_EQ(exitStatusOf({}, other.mode, other.failures), 0) << "another run noted nothing";
}

// Whatever the failure holds, a script's standard error ends with one line
// naming it; a person's console gets the failure's text and nothing more.
TEST(StrictExit, EveryReportedFailureEndsWithOneReasonLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
    bool reasonGiven;  // a refused question already named the cause
    std::string line;  // what strict mode adds to standard error
  };
  const Case cases[] = {
      {"explicit reason", "Step failed\n", "the peer is down", false, "kiv: the peer is down\n"},
      {"explicit reason after a question's", "", "the peer is down", true, "kiv: the peer is down\n"},
      {"one-line text", "invalid argument\n", "", false, "kiv: invalid argument\n"},
      {"first line names what failed", "\nFailed to open x\nno such file\n\n", "", false,
       "kiv: Failed to open x\n"},
      {"a table after a colon: its last line is the answer",
       "Can't login Drovik with the following:\n| url | user |\nResponse : \n  Unauthorized  \n\n", "", false,
       "kiv: Can't login Drovik with the following: Unauthorized\n"},
      {"a line ended the Windows way", "Failed to read x\r\n", "", false, "kiv: Failed to read x\n"},
      {"nothing to say", "", "", false, ""},
      {"the question's refusal named it", "", "", true, ""},
      {"text after the question's refusal", "refused\n", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool strict : {false, true}) {
      testing::TestRun run(strictMode(strict));
      const cli::Invocation inv({}, {}, run.run());
      const std::string earlier = c.reasonGiven ? "kiv: the question \"agree(yes):\" was refused\n" : "";
      if (c.reasonGiven) scriptedReason(inv, "the question \"agree(yes):\" was refused");
      reportFailure(StepFailure{c.text, std::nullopt, ErrorKind::Other, c.reason}, inv);
      EXPECT_EQ(run.out.str(), c.text);
      EXPECT_EQ(run.err.str(), strict ? earlier + c.line : "");
    }
  }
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
  EXPECT_EQ(net::transportErrorKind(CURLE_COULDNT_RESOLVE_HOST), ErrorKind::Temporary);

  EXPECT_EQ(net::lookupErrorKind(EAI_AGAIN), ErrorKind::Temporary);
  EXPECT_EQ(net::lookupErrorKind(EAI_NONAME), ErrorKind::Temporary);
  EXPECT_EQ(net::lookupErrorKind(EAI_BADFLAGS), ErrorKind::Other);
}

}  // namespace
}  // namespace kiv
