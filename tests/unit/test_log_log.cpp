/*
 * Checks the logger by writing records and reading its file back as one JSON object per line, and
 * checks goQuote on a table of inputs. Every LogTest starts with its own directory and an open
 * logger. Files are mostly read while that logger is still open, so a record has to be in the file
 * by the time the logging call returns. The sampling test drives the logger with a clock of its
 * own.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <pwd.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "log/log.hpp"
#include "testutil/sandbox.hpp"
#include "util/goquote.hpp"

namespace kiv {
namespace {
using testing::TempDir;

// Parsing line by line makes a record that is split over two lines fail with an exception.
// ordered_json keeps the keys in file order, which the key test relies on.
std::vector<nlohmann::ordered_json> records(const std::filesystem::path& path) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(testing::readFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the open: when run as root, the new file is expected to belong to this
    // account.
    testing::ensureServiceAccount();
    path_ = dir_.path() / "kiv-cli.log";
    auto opened = log::Logger::open(path_.string());
    ASSERT_TRUE(opened) << opened.error().message();
    logger_ = std::move(*opened);
  }
  // Members are destroyed in reverse order, so the logger goes before the directory that holds its
  // file.
  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<log::Logger> logger_;
};

TEST_F(LogTest, RecordHasKeysInOrderAndShortCaller) {
  // The empty optional is left out entirely, so neither "error" nor a null appears among the keys.
  logger_->info("hello", {{"name", "value"}, {"count", 3}, {"error", std::optional<Error>{}}});
  auto lines = records(path_);
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [key, value] : lines[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "timestamp", "caller", "msg", "name", "count"}));
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["count"], 3);
  EXPECT_TRUE(lines[0]["caller"].get<std::string>().starts_with("unit/test_log_log.cpp:"));
  // Milliseconds have three digits and the offset has no colon: +0200 matches, +02:00 does not.
  EXPECT_TRUE(std::regex_match(lines[0]["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")));
}

TEST_F(LogTest, ErrorRecordsCarryErrorAndStacktrace) {
  logger_->error("failed", {{"error", Error("boom")}});
  // The stack trace depends on the level and not on the cause, so it is present here while "error"
  // is absent.
  logger_->error("failed without cause", {{"error", std::optional<Error>{}}});
  auto lines = records(path_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["error"], "boom");
  EXPECT_TRUE(lines[0].contains("stacktrace"));
  EXPECT_FALSE(lines[1].contains("error"));
  EXPECT_TRUE(lines[1].contains("stacktrace"));
}

// A peer's DEL, C1 controls and line separators reach the file as escapes: a
// record stays one line on a terminal and in a viewer, and reads back whole.
TEST_F(LogTest, InvisibleControlsFromAPeerAreWrittenAsEscapes) {
  // DEL, NEL, CSI, U+2028, U+2029, then "é€" in UTF-8.
  const std::string hostile =
      "a\x7f" "b\xc2\x85" "c\xc2\x9b" "31md\xe2\x80\xa8" "e\xe2\x80\xa9" "f \xc3\xa9\xe2\x82\xac";
  // The text above is split into pieces because a hex escape takes every hex digit after it:
  // "\x7fb" would be read as one character.
  logger_->info("peer", {{"subject", hostile}});
  const std::string text = testing::readFile(path_);
  for (const char* raw : {"\x7f", "\xc2\x85", "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << ::testing::PrintToString(raw);
  }
  EXPECT_NE(text.find(R"(a\u007fb\u0085c\u009b31md\u2028e\u2029f )"), std::string::npos) << text;
  // Other text, printable non-ASCII included, stays as it was.
  EXPECT_NE(text.find("f \xc3\xa9\xe2\x82\xac"), std::string::npos) << text;
  auto lines = records(path_);
  ASSERT_EQ(lines.size(), 1u);
  // Parsing turns the escapes back into the characters, so nothing of the peer's text is lost.
  EXPECT_EQ(lines[0]["subject"], hostile);
}

// A burst of 250 records of one message, 3 ms apart: whatever second of the
// clock it starts in, it is one window of that message.
TEST_F(LogTest, SamplingWindowOpensWithEachMessagesFirstRecord) {
  using namespace std::chrono_literals;
  // Starting at 999 ms, the second record falls at 1002 ms, so windows tied to whole seconds would
  // split the burst and write too many records.
  for (auto start : {0ms, 500ms, 999ms, 123456789ms}) {
    SCOPED_TRACE(start.count());
    std::chrono::steady_clock::time_point now{start};
    // The logger reads the test's variable by reference, so assigning to now moves its clock.
    auto opened = log::Logger::open((dir_.path() / "sampled.log").string(), [&now] { return now; });
    ASSERT_TRUE(opened);
    log::Logger& logger = **opened;
    const auto first = now;
    for (int i = 0; i < 250; ++i) {
      now = first + i * 3ms;
      logger.info("same", {{"i", i}});
      // The same text at another level, and another text opened late in the
      // burst, count apart from it.
      if (i == 100) logger.error("same", {{"i", i}});
      if (i == 240) {
        // Opened at 240 * 3 = 720 ms, this window lasts until 1720 ms. The 101st record is already
        // one too many.
        for (int j = 0; j < 101; ++j) logger.info("other", {{"i", j}});
      }
    }
    now = first + 999ms;
    logger.info("same", {{"i", 250}});  // still the burst's window: the 251st
    now = first + 1000ms;
    logger.info("same", {{"i", 251}});   // a new window
    logger.info("other", {{"i", 101}});  // its own window has 720 ms to go: the 102nd

    std::vector<std::pair<std::string, int>> written;
    for (const auto& line : records(dir_.path() / "sampled.log")) {
      written.emplace_back(line["level"].get<std::string>() + " " + line["msg"].get<std::string>(),
                           line["i"].get<int>());
    }
    std::vector<std::pair<std::string, int>> expected;
    // Of the 251 records in the first window, the first 100 and the 200th, whose i is 199, are
    // written. The error record has its own count and is therefore the first of its kind.
    for (int i = 0; i < 100; ++i) expected.emplace_back("info same", i);
    expected.emplace_back("error same", 100);
    expected.emplace_back("info same", 199);
    for (int j = 0; j < 100; ++j) expected.emplace_back("info other", j);
    expected.emplace_back("info same", 251);
    EXPECT_EQ(written, expected);
    // An existing file is appended to, so the next start would otherwise read these records as
    // well.
    std::filesystem::remove(dir_.path() / "sampled.log");
  }
}

TEST_F(LogTest, ExistingFileKeepsModeAndIsAppended) {
  auto other = dir_.path() / "existing.log";
  testing::writeFile(other, "old\n");
  ::chmod(other.c_str(), 0604);
  {
    auto opened = log::Logger::open(other.string());
    ASSERT_TRUE(opened);
    (*opened)->info("new");
  }
  struct stat st{};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  // 0604 differs from the mode of a new file, so a changed mode would show. The mask removes the
  // file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_TRUE(testing::readFile(other).starts_with("old\n{\"level\":\"info\""));
}

TEST_F(LogTest, NewFileModeAndOwner) {
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  if (testing::runningAsRoot()) {
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, ::getpwnam("tarsel-kiv")->pw_uid);
  } else {
    // The umask can be read only by setting it, so it is put back at once. With 022 the expected
    // mode is 0640.
    EXPECT_EQ(st.st_mode & 07777, 0660u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
    EXPECT_EQ(st.st_uid, ::getuid());
  }
}

TEST(GoQuote, EscapesLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", R"("GET / HTTP/1.1\r\nHost: x\r\n\r\n")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kiv
