/*
 * Exercises the file that ties an origin (scheme, host and port) to a certificate-style
 * fingerprint. Tests write through TrustRecords::record, load with TrustRecords::read and look up
 * by exact origin, while the fixture's file() lets them inspect or plant the same file on disk.
 * They cover the round trip and file mode, the size bound shared by writer and reader, the normal
 * form of origins, and the refusal of files whose owner, mode, links or directory would let
 * another account change them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>

#include "store/trust_records.hpp"
#include "testutil/store_fixture.hpp"
#include "util/accounts.hpp"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// Lower-case pairs joined by colons are the form fingerprintFor() returns, whichever form was
// recorded.
const std::string kFingerprint =
    "9f:86:d0:81:88:4c:7d:65:9a:2f:ea:a0:c5:5a:d0:15:a3:bf:4f:1b:2b:0b:82:2c:d1:5d:6c:15:b0:f0:0a:08";

class TrustRecordsTest : public StoreSandboxTest {
 protected:
  fs::path file() const { return sandbox.file("/etc/KIVTrust"); }
};

// The records are the running account's: root's as root, a user's own in
// the sandbox it runs.
TEST_F(TrustRecordsTest, RecordsReadBackForTheirOriginOnly) {
  // A missing file is no error: read() succeeds and exist() tells the difference.
  auto none = store::TrustRecords::read();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->exist());

  ASSERT_TRUE(store::TrustRecords::record("https://drovik.example:443", kFingerprint));
  // Another case and no colons is the same fingerprint.
  std::string bare = kFingerprint;
  // Dropping the 31 colons turns 95 characters into 64; the lookup below still expects the form
  // with colons.
  std::erase(bare, ':');
  ASSERT_TRUE(store::TrustRecords::record("amqps://broker.example:5671", bare));
  auto records = store::TrustRecords::read();
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_TRUE(records->exist());
  EXPECT_EQ(records->fingerprintFor("https://drovik.example:443"), kFingerprint);
  EXPECT_EQ(records->fingerprintFor("amqps://broker.example:5671"), kFingerprint);
  EXPECT_EQ(records->fingerprintFor("https://drovik.example:8443"), std::nullopt);

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly read and write for
  // the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_FALSE(store::TrustRecords::record("https://x:443", "abcd")) << "only a fingerprint is recorded";
  // A record is one line of the file, so a line break inside the origin could pass for the start
  // of a second record.
  EXPECT_FALSE(store::TrustRecords::record("https://x:443\nhttps://y:443", kFingerprint));
}

// A record that would make the file larger than read() takes is refused and
// the file stays as it was: every later run could read no record at all.
TEST_F(TrustRecordsTest, NoRecordMakesTheFileLargerThanItsReaderTakes) {
  // One line: the origin, "=", the fingerprint and a line break.
  auto originFilling = [](std::size_t lineBytes) {
    // The fixed part is 22 + 95 = 117 bytes, so a line of 4117 bytes gets 4000 letters. A smaller
    // lineBytes than 117 would wrap the unsigned subtraction.
    const std::size_t fixed = std::string_view("https://.example:443=\n").size() + kFingerprint.size();
    return "https://" + std::string(lineBytes - fixed, 'h') + ".example:443";
  };
  ASSERT_TRUE(store::TrustRecords::record("https://drovik.example:443", kFingerprint));
  // Each pass uses a new letter, hence a new origin, and adds 4117 bytes. The loop runs only while
  // more than 8000 bytes are free, so a pass leaves over 3883, enough for originFilling to build
  // the last line.
  for (char host = 'a'; fs::file_size(file()) + 8000 < store::kMaxTrustFileBytes; ++host) {
    ASSERT_TRUE(
        store::TrustRecords::record("https://" + std::string(4000, host) + ".example:443", kFingerprint));
  }
  // Up to the bound a record is written and reads back.
  const std::string last = originFilling(store::kMaxTrustFileBytes - fs::file_size(file()));
  ASSERT_TRUE(store::TrustRecords::record(last, kFingerprint));
  // The bound is inclusive: a file of exactly this size is both written and read.
  ASSERT_EQ(fs::file_size(file()), store::kMaxTrustFileBytes);
  ASSERT_TRUE(store::TrustRecords::read());

  const std::string before = readFile(file());
  auto refused = store::TrustRecords::record("https://x.example:443", kFingerprint);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      fmt::format("save /etc/KIVTrust: the file would be larger than {} bytes", store::kMaxTrustFileBytes));
  EXPECT_EQ(readFile(file()), before);
  auto records = store::TrustRecords::read();
  ASSERT_TRUE(records) << records.error().message();
  EXPECT_EQ(records->fingerprintFor(last), kFingerprint);
}

// Records are found by comparing origins, so spellings of one server must become one key: the host
// is lower-cased, the path dropped, a missing https port becomes 443, and a bare IPv6 address
// gains brackets that an already bracketed one keeps.
TEST_F(TrustRecordsTest, OriginsAreTheSchemesHostAndPort) {
  EXPECT_EQ(store::drovikOrigin("https://Drovik.Example/cloud"), "https://drovik.example:443");
  EXPECT_EQ(store::drovikOrigin("https://[::1]:8443"), "https://[::1]:8443");
  EXPECT_EQ(store::brokerOrigin("Broker.Example", "5671"), "amqps://broker.example:5671");
  EXPECT_EQ(store::brokerOrigin("::1", "5671"), "amqps://[::1]:5671");
  EXPECT_EQ(store::brokerOrigin("[::1]", "5671"), "amqps://[::1]:5671");
}

// Records that any account but root could have written are not root's:
// refused, whatever they hold, and nothing is recorded through them.
TEST_F(TrustRecordsTest, RecordsAnotherAccountCouldWriteAreRefused) {
  if (!runningAsRoot()) GTEST_SKIP() << "planting files of other owners needs root";
  auto account = lookupServiceAccount();
  ASSERT_TRUE(account) << account.error().message();
  // The planted content is a well-formed record, so a refusal can only come from the state of the
  // file or its directory.
  const std::string line = "https://drovik.example:443=" + kFingerprint + "\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    std::string refusal;
  } cases[] = {
      {"readable by the group",
       [&](const fs::path& f) { writeFile(f, line), fs::permissions(f, fs::perms(0640)); },
       "not root's alone"},
      {"owned by the service account",
       [&](const fs::path& f) {
         writeFile(f, line);
         fs::permissions(f, fs::perms(0600));
         // ASSERT_EQ returns from this lambda only; the test itself goes on to read the file.
         ASSERT_EQ(::chown(f.c_str(), account->uid, account->gid), 0);
       },
       "not root's alone"},
      {"a symbolic link to a root file",
       [&](const fs::path& f) {
         // The target is root's with mode 0600, leaving the link as the sole reason to refuse. Its
         // name keeps the KIVTrust prefix so that the cleanup below finds it.
         writeFile(f.string() + ".real", line);
         fs::permissions(f.string() + ".real", fs::perms(0600));
         fs::create_symlink(f.string() + ".real", f);
       },
       "symbolic link"},
      {"a second hard link",
       [&](const fs::path& f) {
         writeFile(f, line);
         fs::permissions(f, fs::perms(0600));
         fs::create_hard_link(f, f.string() + ".other");
       },
       "link"},
      {"in a directory the group may write",
       [&](const fs::path& f) {
         writeFile(f, line);
         fs::permissions(f, fs::perms(0600));
         // The file itself is in order here, but group write on the directory is enough to replace
         // it.
         fs::permissions(f.parent_path(), fs::perms(0775));
       },
       "may be changed by an account other than root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path etc = file().parent_path();
    for (const auto& entry : fs::directory_iterator(etc)) {
      if (entry.path().filename().string().starts_with("KIVTrust")) fs::remove(entry.path());
    }
    // Undoes a mode left by an earlier case, so that each refusal has only its own cause.
    fs::permissions(etc, fs::perms(0755));
    c.plant(file());
    auto read = store::TrustRecords::read();
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(c.refusal), std::string::npos) << read.error().message();
    EXPECT_FALSE(store::TrustRecords::record("https://other.example:443", kFingerprint));
  }
  // The last case leaves the directory at 0775.
  fs::permissions(file().parent_path(), fs::perms(0755));
}

}  // namespace
}  // namespace kiv::testing
