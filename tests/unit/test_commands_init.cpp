/*
 * Runs the init command, which asks for confirmation and then makes a new master key and token for
 * the chosen cipher, block size and padding. The fixture creates a valid system file and keeps its
 * text, so tests can show that a refusal or failure changed nothing. After a successful run, a
 * separate ConfigService reads the file back, which checks what was written and not just what the
 * command left in memory.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/init.hpp"
#include "store/config_service.hpp"
#include "store/master_key.hpp"
#include "testutil/command_runner.hpp"
#include "testutil/store_fixture.hpp"

namespace kiv {
namespace {
using kiv::testing::readFile;
using kiv::testing::runAction;

constexpr std::string_view kPrompt = "Are you sure to reinitlalize the configuration file? (yes):";

class InitCommandTest : public kiv::testing::StoreSandboxTest {
 protected:
  void SetUp() override {
    StoreSandboxTest::SetUp();
    initialiseSystemFile();
    // Has to be read after initialiseSystemFile(), since it is the baseline for the tests that
    // expect no change.
    before = readFile(sandbox.systemFile());
  }
  std::unique_ptr<cli::Command> init = NewInitCommand(configStore);
  std::string before;
};

TEST_F(InitCommandTest, AnythingButYesChangesNothing) {
  for (const char* answer : {"Yes\n", "y\n", "\n", "", "no\n"}) {
    // Every answer gives a successful status, so the unchanged file is the proof that init did not
    // go ahead.
    auto ran = runAction(*init, {{"block-size", "256"}}, answer);
    EXPECT_TRUE(ran.status);
    EXPECT_EQ(ran.out, kPrompt) << answer;
    EXPECT_EQ(readFile(sandbox.systemFile()), before) << answer;
  }
}

TEST_F(InitCommandTest, RecordsEachCipherSettingAndTheKeyFits) {
  struct Case {
    std::map<std::string, std::string> flags;
    std::string cipher, blockSize, padding;
    std::size_t keyBytes;
  };
  // Names are recorded as typed, as the lower-case "aes_cbc" and "zero" show. A block size of 128
  // gives a 16-byte key, while both 256 and the odd value 64 give 32 bytes.
  const std::vector<Case> cases = {
      {{}, "AES_CFB", "128", "NoPadding", 16},
      {{{"block-size", "256"}}, "AES_CFB", "256", "NoPadding", 32},
      {{{"cipher", "AES_CBC"}, {"padding", "PKCS5Padding"}}, "AES_CBC", "128", "PKCS5Padding", 16},
      {{{"cipher", "AES_CBC"}, {"padding", "ISO10126Padding"}, {"block-size", "256"}},
       "AES_CBC",
       "256",
       "ISO10126Padding",
       32},
      {{{"cipher", "aes_cbc"}, {"padding", "zero"}, {"block-size", "64"}}, "aes_cbc", "64", "zero", 32},
  };
  for (const auto& c : cases) {
    auto ran = runAction(*init, c.flags, "yes\n");
    ASSERT_TRUE(ran.status);
    EXPECT_EQ(ran.out, kPrompt);
    store::ConfigService next;
    ASSERT_TRUE(next.LoadSystemConfig("/etc/KIVSystem"));
    model::System s = next.GetSystemModel();
    EXPECT_EQ(s.Cipher, c.cipher);
    EXPECT_EQ(s.BlockSize, c.blockSize);
    EXPECT_EQ(s.Padding, c.padding);
    EXPECT_EQ(s.MasterKey.size(), c.keyBytes);
    EXPECT_TRUE(store::CheckingMasterKey(s.MasterKey, s.Token, s.Cipher, store::paddingModeOf(s.Padding)))
        << c.cipher << " " << c.padding;
  }
}

TEST_F(InitCommandTest, EmptySettingsAreRefusedBeforeTheQuestion) {
  // Settings other than the defaults, so that one kept from before would not
  // fit a key and token made with the defaults.
  ASSERT_TRUE(runAction(*init, {{"cipher", "AES_CBC"}, {"padding", "PKCS5Padding"}, {"block-size", "256"}},
                        "yes\n")
                  .status);
  const std::string file = readFile(sandbox.systemFile());
  const std::string key = configStore.GetSystemModel().MasterKey;
  for (const char* flag : {"cipher", "block-size", "padding"}) {
    auto ran = runAction(*init, {{flag, ""}}, "yes\n");
    EXPECT_TRUE(ran.status);
    // The message is the whole output: the question is not printed, although "yes" is waiting in
    // the input.
    EXPECT_EQ(ran.out, fmt::format("empty {} specified\n", flag));
    EXPECT_EQ(readFile(sandbox.systemFile()), file) << flag;
    // The store in memory must keep its key as well, or a later save would write settings that
    // differ from the file.
    EXPECT_EQ(configStore.GetSystemModel().MasterKey, key) << flag;
    store::ConfigService next;
    ASSERT_TRUE(next.LoadSystemConfig("/etc/KIVSystem"));
    model::System s = next.GetSystemModel();
    EXPECT_TRUE(store::CheckingMasterKey(s.MasterKey, s.Token, s.Cipher, store::paddingModeOf(s.Padding)));
  }
}

TEST_F(InitCommandTest, CbcWithoutPaddingFailsQuietlyAndChangesNothing) {
  const std::string key = configStore.GetSystemModel().MasterKey;
  // The padding is left at its default, NoPadding, which does not go with AES_CBC. The question is
  // still asked and accepted, and the run then ends with a successful status and no message. File
  // and store both have to keep the old key.
  auto ran = runAction(*init, {{"cipher", "AES_CBC"}}, "yes\n");
  EXPECT_TRUE(ran.status);
  EXPECT_EQ(ran.out, kPrompt);
  EXPECT_EQ(readFile(sandbox.systemFile()), before);
  EXPECT_EQ(configStore.GetSystemModel().MasterKey, key);
}

}  // namespace
}  // namespace kiv
