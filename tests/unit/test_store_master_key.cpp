/*
 * Checks that the master key, the cipher settings and the files on disk change together or stay as
 * they were. The NewCreateFile tests work on the system file, while the KeyChange fixture begins
 * with a system file and a runtime file under one key and stages by hand the states that an
 * interrupted or failed change leaves behind. Results are compared in up to three places that have
 * to agree: the bytes on disk, GetSystemModel() and the key held by aes(). Where a secret has to
 * survive, a second ConfigService loads it from the files, so that nothing kept in memory can hide
 * a bad file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "store/config_service.hpp"
#include "store/key_change.hpp"
#include "store/master_key.hpp"
#include "testutil/sandbox.hpp"

namespace kiv::store {
namespace {
using kiv::testing::readFile;
using kiv::testing::TempDir;
using kiv::testing::writeFile;

// Cuts out the text from the key's name up to its newline, which is left out so that the length
// can be compared exactly. The text must contain the key: without it substr throws
// std::out_of_range and the test fails. A last line without a newline is returned up to the end of
// the text.
std::string masterKeyLine(const std::string& text) {
  auto start = text.find("kiv.system.masterkey=B64:");
  return text.substr(start, text.find('\n', start) - start);
}

TEST(NewCreateFile, KeyLengthAndCipherSettingsFollowTheArguments) {
  struct Case {
    std::string cipher, blockSize, padding;
    // Base64 writes 4 characters for each started group of 3 bytes: 16 bytes give 6 groups and 24
    // characters, 32 bytes give 11 groups and 44. The token has 21 bytes where no padding applies;
    // the next multiple of the 16-byte AES block is 32, the size in the padded CBC rows.
    std::size_t keyBytes, base64Chars, tokenBytes;
  };
  // In these rows "128" gives a 16-byte key and the other block sizes, the empty one included,
  // give 32 bytes. The last row shows that unknown names are accepted and stored as given, with a
  // token of the unpadded length.
  const std::vector<Case> cases = {
      {"AES_CFB", "128", "NoPadding", 16, 24, 21},    {"AES_CFB", "256", "NoPadding", 32, 44, 21},
      {"AES_CBC", "128", "PKCS5Padding", 16, 24, 32}, {"AES_CBC", "192", "ISO10126Padding", 32, 44, 32},
      {"anything", "", "Unknown", 32, 44, 21},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = (dir.path() / "KIVSystem").string();
    ConfigService config;
    ASSERT_TRUE(config.NewCreateFile(file, c.cipher, c.blockSize, c.padding)) << c.cipher;
    model::System s = config.GetSystemModel();
    EXPECT_EQ(s.MasterKey.size(), c.keyBytes);
    EXPECT_EQ(s.Token.size(), c.tokenBytes);
    EXPECT_EQ(s.Cipher, c.cipher);
    EXPECT_EQ(s.BlockSize, c.blockSize);
    EXPECT_EQ(s.Padding, c.padding);
    EXPECT_EQ(masterKeyLine(readFile(file)).size(),
              std::string("kiv.system.masterkey=B64:").size() + c.base64Chars);
    // Ties the generated values together: the token has to match the key under the same cipher and
    // padding, which sizes alone would not show.
    EXPECT_TRUE(CheckingMasterKey(s.MasterKey, s.Token, s.Cipher, paddingModeOf(s.Padding))) << c.cipher;

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
    // umask of 022 the expected mode is 0660 & ~022 = 0640.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0660 & ~mask);
  }
}

TEST(NewCreateFile, CbcWithoutPaddingChangesNothing) {
  TempDir dir;
  const std::string file = (dir.path() / "KIVSystem").string();
  ConfigService config;
  ASSERT_TRUE(config.NewCreateFileWithDefaultCipher(file));
  const std::string before = readFile(file);
  // A copy taken before the refused call, so that the comparisons below are against the earlier
  // key and not against the store's present state.
  const model::System system = config.GetSystemModel();

  // CBC encrypts whole blocks, so this combination is refused. The refusal must come before the
  // file, the model or the cipher is touched, which the next three checks confirm.
  EXPECT_FALSE(config.NewCreateFile(file, "AES_CBC", "128", "NoPadding"));
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(config.GetSystemModel().MasterKey, system.MasterKey);
  // The cipher object answers for its own key, so it is checked apart from the model: if the two
  // differed, secrets would be written under a key that the system file does not name.
  EXPECT_EQ(config.aes().GetMasterKey(), system.MasterKey);
}

TEST(NewCreateFile, AFailedWriteKeepsTheKeyInForce) {
  TempDir dir;
  const std::string file = (dir.path() / "KIVSystem").string();
  ConfigService config;
  ASSERT_TRUE(config.NewCreateFileWithDefaultCipher(file));
  const model::System system = config.GetSystemModel();

  // The runtime file is saved under the store's key afterwards: the store must
  // not move to a key that never reached the system file.
  EXPECT_FALSE(
      config.NewCreateFile((dir.path() / "missing-dir/KIVSystem").string(), "AES_CFB", "256", "NoPadding"));
  EXPECT_EQ(config.GetSystemModel().MasterKey, system.MasterKey);
  // The failed call asked for "256"; the old value shows that the settings stay behind together
  // with the key.
  EXPECT_EQ(config.GetSystemModel().BlockSize, "128");
  EXPECT_EQ(config.aes().GetMasterKey(), system.MasterKey);
}

TEST(NewCreateFile, KeepsRuntimeSecretsReadableUnderTheNewKey) {
  TempDir dir;
  const std::string sys = (dir.path() / "KIVSystem").string();
  const std::string env = (dir.path() / "KIVEnvironments").string();
  ConfigService config;
  ASSERT_TRUE(config.NewCreateFileWithDefaultCipher(sys));
  model::Drovik d;
  d.ServicePass = "Secret#1";
  config.SetDrovikModel(d);
  // At this point the secret exists only in the model, as no runtime file has been saved. The key
  // change must leave it usable, and the save that follows must write it under the new key.
  ASSERT_TRUE(config.NewCreateFile(sys, "AES_CBC", "256", "PKCS5Padding"));
  ASSERT_TRUE(config.SaveToFile(env, false));

  ConfigService next;
  // The system file is loaded first because it supplies the key under which the runtime secret is
  // read.
  ASSERT_TRUE(next.LoadSystemConfig(sys));
  ASSERT_TRUE(next.LoadRuntimeConfig(env));
  EXPECT_EQ(next.GetDrovikModel().ServicePass, "Secret#1");
}

// init changes the key of both files in one step; a run stopped between the
// two replacements is finished or dropped by the next run.
class KeyChange : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can rely on both files
  // being there under the same key.
  void SetUp() override {
    ASSERT_TRUE(config.NewCreateFileWithDefaultCipher(sys));
    model::Drovik d;
    d.ServicePass = "Secret#1";
    config.SetDrovikModel(d);
    ASSERT_TRUE(config.SaveToFile(env, false));
  }
  // Reads the secret as a fresh run would: a pending change is finished first, since the runtime
  // file may be out of date until then, and then the system file and the runtime file are loaded.
  // EXPECT is used because the ASSERT macros cannot return from a function that yields a string.
  std::string servicePass() {
    ConfigService next;
    EXPECT_TRUE(finishKeyChange(sys, env));
    EXPECT_TRUE(next.LoadSystemConfig(sys));
    EXPECT_TRUE(next.LoadRuntimeConfig(env));
    return next.GetDrovikModel().ServicePass;
  }
  // Must stay ahead of the two paths: members are initialised in the order of declaration, and
  // both paths are built from dir.
  TempDir dir;
  const std::string sys = (dir.path() / "KIVSystem").string();
  const std::string env = (dir.path() / "KIVEnvironments").string();
  ConfigService config;
};

TEST_F(KeyChange, ReinitializingRewritesBothFilesUnderTheNewKey) {
  const std::string oldRuntime = readFile(env);
  ASSERT_TRUE(config.ReinitializeFiles(sys, env, "AES_CBC", "256", "PKCS5Padding"));
  // Different bytes prove that the runtime file was written anew; that the secret still reads
  // correctly is checked separately below.
  EXPECT_NE(readFile(env), oldRuntime);
  EXPECT_FALSE(std::filesystem::exists(pendingRuntimePath(env)));
  EXPECT_EQ(servicePass(), "Secret#1");
}

TEST_F(KeyChange, StoppedAfterTheSystemFileTheNextRunFinishesIt) {
  // Kept so that the second half of the test can put the old key back on disk.
  const std::string oldSystem = readFile(sys);
  ConfigService next;
  ASSERT_TRUE(next.LoadSystemConfig(sys));
  ASSERT_TRUE(next.LoadRuntimeConfig(env));
  ASSERT_TRUE(next.ReinitializeFiles(sys, env, "AES_CFB", "256", "NoPadding"));
  const std::string newRuntime = readFile(env);

  // The state of a run stopped between the two replacements.
  writeFile(pendingRuntimePath(env), newRuntime);
  // This text holds no settings, so the secret can come back only if the pending file takes its
  // place.
  writeFile(env, "stale");
  EXPECT_EQ(servicePass(), "Secret#1");
  EXPECT_EQ(readFile(env), newRuntime);
  EXPECT_FALSE(std::filesystem::exists(pendingRuntimePath(env)));

  // Stopped before the system file was replaced: the pending file is dropped.
  writeFile(sys, oldSystem);
  const std::string keptRuntime = readFile(env);
  writeFile(pendingRuntimePath(env), newRuntime);
  EXPECT_TRUE(finishKeyChange(sys, env));
  EXPECT_EQ(readFile(env), keptRuntime);
  EXPECT_FALSE(std::filesystem::exists(pendingRuntimePath(env)));
}

// The pending file may be the only copy of the runtime settings under the key
// the system file holds: a file that cannot be read is reported, and nothing
// is removed or replaced.
TEST_F(KeyChange, AnUnreadablePendingOrSystemFileIsReportedAndNothingGoes) {
  ConfigService next;
  ASSERT_TRUE(next.LoadSystemConfig(sys));
  ASSERT_TRUE(next.LoadRuntimeConfig(env));
  ASSERT_TRUE(next.ReinitializeFiles(sys, env, "AES_CFB", "256", "NoPadding"));
  const std::string newSystem = readFile(sys), newRuntime = readFile(env);
  const std::string pending = pendingRuntimePath(env);
  // One of the two files is made unreadable in each round while the other stays good. The message
  // must name the broken one, which tells the two rounds apart.
  for (const std::string& broken : {pending, sys}) {
    SCOPED_TRACE(broken);
    // The pending file is written in each round because the previous round removes it when it was
    // the broken one.
    writeFile(pending, newRuntime);
    writeFile(env, "stale");
    // Replaced by something the reader refuses: a FIFO.
    std::filesystem::remove(broken);
    ASSERT_EQ(::mkfifo(broken.c_str(), 0600), 0);
    auto finished = finishKeyChange(sys, env);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), "cannot finish an interrupted change of the master key: open " +
                                              broken + ": is not a regular file");
    EXPECT_EQ(readFile(env), "stale");
    EXPECT_TRUE(std::filesystem::exists(pending));
    // The FIFO goes before the system file is written back, because opening a FIFO for writing can
    // wait for a reader.
    std::filesystem::remove(broken);
    writeFile(sys, newSystem);
  }
  writeFile(pending, newRuntime);
  EXPECT_EQ(servicePass(), "Secret#1") << "finished once both can be read";
}

TEST_F(KeyChange, ASystemFileThatCannotBeWrittenLeavesBothFilesAsTheyWere) {
  const std::string oldSystem = readFile(sys), oldRuntime = readFile(env);
  // A missing parent directory makes the write fail for root as well, which permission bits would
  // not do.
  auto replaced =
      replaceBothFiles({(dir.path() / "missing" / "KIVSystem").string(), "/etc/KIVSystem", "new\n"},
                       {env, "/etc/KIVEnvironments", "new\n"}, "system: ", "runtime: ");
  // The reached step is reported apart from the error, because a caller needs it to know which key
  // the system file now holds.
  EXPECT_EQ(replaced.reached, ReplacedFiles::None);
  ASSERT_FALSE(replaced.status);
  EXPECT_TRUE(replaced.status.error().message().starts_with("system: ")) << replaced.status.error().message();
  EXPECT_EQ(readFile(sys), oldSystem);
  EXPECT_EQ(readFile(env), oldRuntime);
  EXPECT_FALSE(std::filesystem::exists(pendingRuntimePath(env)));
}

// Whichever step fails, the key the store goes on with (and saves the runtime
// file under after the command) is the one the system file holds.
TEST_F(KeyChange, AFailedReplacementLeavesTheStoreOnTheSystemFilesKey) {
  struct Case {
    const char* name;
    // A regular file cannot be renamed over a directory, whatever the account, so this picks the
    // step that fails.
    std::string blocked;  // a directory where a file has to go
    ReplacedFiles reached;
  };
  const Case cases[] = {
      {"pending runtime file", pendingRuntimePath(env), ReplacedFiles::None},
      {"runtime file", env, ReplacedFiles::SystemFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the setup or the round before left, so that the one obstacle in this round is
    // the directory created below. Removing a path that does not exist is no error here.
    std::filesystem::remove_all(pendingRuntimePath(env));
    std::filesystem::remove(env);
    std::filesystem::create_directory(c.blocked);
    const std::string before = readFile(sys);

    ASSERT_FALSE(config.ReinitializeFiles(sys, env, "AES_CBC", "256", "PKCS5Padding"));
    // The system file must differ exactly when the failure came after its replacement: unchanged
    // in the first round, changed in the second.
    EXPECT_EQ(readFile(sys) != before, c.reached == ReplacedFiles::SystemFile)
        << "the system file was replaced";
    ConfigService onDisk;
    ASSERT_TRUE(onDisk.LoadSystemConfig(sys));
    EXPECT_EQ(config.GetSystemModel().MasterKey, onDisk.GetSystemModel().MasterKey);
    EXPECT_EQ(config.aes().GetMasterKey(), onDisk.GetSystemModel().MasterKey);
    // Traced through the rounds: the first stops early and both sides stay at "128"; the second
    // has replaced the system file, so both sides are at "256".
    EXPECT_EQ(config.GetSystemModel().BlockSize, onDisk.GetSystemModel().BlockSize);
    std::filesystem::remove_all(c.blocked);
  }
}

TEST(CheckingMasterKey, DetectsAnotherKeyAndReportsCipherErrors) {
  TempDir dir;
  ConfigService config;
  ASSERT_TRUE(config.NewCreateFileWithDefaultCipher((dir.path() / "KIVSystem").string()));
  model::System s = config.GetSystemModel();

  // 16 bytes are a valid AES key length, so the cipher accepts this key and the failure has to
  // come from the token not matching.
  auto other = CheckingMasterKey(std::string(16, 'x'), s.Token, s.Cipher, 0);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "primary key not matched");

  // AES keys have 16, 24 or 32 bytes. With 20 the cipher itself fails, and that error must come
  // through instead of being reported as a mismatch.
  auto badLength = CheckingMasterKey(std::string(20, 'x'), s.Token, s.Cipher, 0);
  ASSERT_FALSE(badLength);
  EXPECT_NE(badLength.error().message().find("invalid key size 20"), std::string::npos);

  auto empty = CheckingMasterKey("", "", "AES_CFB", 0);
  EXPECT_FALSE(empty) << "an empty system file has no key";
}

}  // namespace
}  // namespace kiv::store
