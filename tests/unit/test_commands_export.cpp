/*
 * Runs the export and import commands in-process on a sandboxed file tree and checks the archive,
 * the messages and the configuration files they leave. The fixture first creates a system file and
 * saves a runtime file, because export works from files on disk and is given no store. Import gets
 * the store, so its result can be read both from the store and from the files. Tests that need an
 * archive run export first and then change the store to play a second appliance.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "commands/export.hpp"
#include "commands/import.hpp"
#include "store/config_service.hpp"
#include "testutil/command_runner.hpp"
#include "testutil/store_fixture.hpp"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using kiv::testing::readFile;
using kiv::testing::runAction;
using kiv::testing::writeFile;

class ExportImportTest : public kiv::testing::StoreSandboxTest {
 protected:
  void SetUp() override {
    StoreSandboxTest::SetUp();
    initialiseSystemFile();
    // Export opens the runtime file itself, so a record held just in the store would not reach the
    // archive. SaveToFile has to run before a test exports.
    model::Drovik d;
    d.URL = "https://drovik";
    d.ServicePass = "Secret#1";
    configStore.SetDrovikModel(d);
    ASSERT_TRUE(configStore.SaveToFile("/etc/KIVEnvironments", false));
  }
  fs::path archive() const { return sandbox.file("/opt/tarsel/kiv/kiv-config.tar"); }
  std::unique_ptr<cli::Command> exportCmd = NewExportCommand();
  std::unique_ptr<cli::Command> importCmd = NewImportCommand(configStore);
};

TEST_F(ExportImportTest, RefusalsBeforeAnythingIsWritten) {
  for (const cli::Command* cmd : {exportCmd.get(), importCmd.get()}) {
    auto ran = runAction(*cmd);
    ASSERT_FALSE(ran.status);
    EXPECT_EQ(ran.status.error().message(), "empty encryption key specified");
  }
  // The key is 10 + 30 = 40 characters, above the limit of 32. Unlike an empty key, a weak one is
  // reported on the output while the status stays successful.
  auto weak = runAction(*exportCmd, {{"key", "Abcdefgh1!" + std::string(30, 'x')}});
  EXPECT_TRUE(weak.status);
  EXPECT_TRUE(weak.out.starts_with("The encryption key does not meet criteria"));
  // The escape codes colour the broken rule red, so this checks which rule was marked and not just
  // that the list was printed.
  EXPECT_NE(weak.out.find("\x1b[31mAt most 32 characters in length\x1b[0m"), std::string::npos);
  EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(ExportImportTest, NewArchiveIsPrivateAndReplacesAnOldOneWhole) {
  // The old content is 11 bytes, so a size above 1024 shows that it was replaced. The key "abc"
  // gets through here because of the force flag.
  writeFile(archive(), "old archive");
  ASSERT_TRUE(runAction(*exportCmd, {{"key", "abc"}, {"force", "true"}}).status);
  EXPECT_GT(fs::file_size(archive()), 1024u);
  // Removing the archive makes the next export create it anew, so the mode checked below cannot
  // come from the file the test wrote.
  fs::remove(archive());
  ASSERT_TRUE(runAction(*exportCmd, {{"key", "abc"}, {"force", "true"}}).status);
  struct stat st {};
  ASSERT_EQ(::stat(archive().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExportImportTest, AFailingExportLeavesAnExistingArchiveAlone) {
  struct Case {
    std::string name;
    std::function<void()> breakIt;
    std::map<std::string, std::string> flags;
    std::string error;
  };
  // The order matters: the second case removes the runtime file and nothing puts it back. The
  // third still reports a creation error, which shows that the output is created before the
  // runtime file is opened. Its message also shows a temporary name in the target's own directory.
  const std::vector<Case> cases = {
      {"key too long for AES",
       [] {},
       {{"key", std::string(33, 'k')}, {"force", "true"}},
       "failed to write tar item: crypto/aes: invalid key size 33"},
      {"missing runtime file",
       [&] { fs::remove(sandbox.runtimeFile()); },
       {{"key", "Str0ng!Key"}},
       "failed to write tar item: open /etc/KIVEnvironments: No such file or directory"},
      {"missing directory",
       [] {},
       {{"key", "Str0ng!Key"}, {"file-name", "/nowhere/x.tar"}},
       "failed to create file: open /nowhere/.x.tar.tmp-XXXXXX: No such file or directory"},
  };
  for (const auto& c : cases) {
    writeFile(archive(), "old archive");
    c.breakIt();
    auto ran = runAction(*exportCmd, c.flags);
    ASSERT_FALSE(ran.status) << c.name;
    EXPECT_EQ(ran.status.error().message(), c.error) << c.name;
    EXPECT_EQ(readFile(archive()), "old archive") << c.name;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(archive().parent_path())) {
      left.push_back(entry.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kiv-config.tar", "log"})) << c.name << ": no temporary file";
  }
}

TEST_F(ExportImportTest, ImportRestoresTheExportedConfiguration) {
  ASSERT_TRUE(runAction(*exportCmd, {{"key", "Str0ng!Key"}}).status);
  const std::string system = readFile(sandbox.systemFile());
  configStore.Reset();
  initialiseSystemFile();  // another appliance with another key
  // The identifier marks the importing appliance's own record, and the imported configuration must
  // not overwrite it.
  model::Drovik other;
  other.ExtensionUUID = "kept-from-this-appliance";
  configStore.SetDrovikModel(other);

  auto wrong = runAction(*importCmd, {{"key", "Wr0ng!Key"}});
  ASSERT_FALSE(wrong.status);
  EXPECT_EQ(wrong.status.error().message(), "failed to decrypt secrets, possible incorrect encryption key");
  EXPECT_NE(readFile(sandbox.systemFile()), system);

  // Start again from a clean store with a new key, so the successful import does not depend on
  // what the failed one left.
  configStore.Reset();
  initialiseSystemFile();
  configStore.SetDrovikModel(other);
  ASSERT_TRUE(runAction(*importCmd, {{"key", "Str0ng!Key"}}).status);
  EXPECT_EQ(readFile(sandbox.systemFile()), system);
  auto d = configStore.GetDrovikModel();
  EXPECT_EQ(d.ServicePass, "Secret#1");
  EXPECT_EQ(d.ExtensionUUID, "kept-from-this-appliance");
  EXPECT_NE(
      readFile(sandbox.runtimeFile()).find("kiv.drovik-endpoint.extension-uuid=kept-from-this-appliance"),
      std::string::npos);
}

TEST_F(ExportImportTest, ImportErrors) {
  // 2048 bytes make four whole tar blocks of 512, so a full header can be read but is not valid.
  // The empty file has no header at all, so reading ends without finding the system file.
  writeFile(sandbox.file("/opt/tarsel/kiv/garbage.tar"), std::string(2048, 'g'));
  writeFile(sandbox.file("/opt/tarsel/kiv/empty.tar"), "");
  struct Case {
    std::string fileName, prefix;
  };
  const std::vector<Case> cases = {
      {"/opt/tarsel/kiv/none.tar",
       "failed to open file: open /opt/tarsel/kiv/none.tar: No such file or directory"},
      {"/opt/tarsel/kiv/garbage.tar", "failed to read tar item header: "},
      {"/opt/tarsel/kiv/empty.tar", "can not find system config file in tar"},
  };
  for (const auto& c : cases) {
    auto ran = runAction(*importCmd, {{"key", "k"}, {"file-name", c.fileName}});
    ASSERT_FALSE(ran.status) << c.fileName;
    EXPECT_TRUE(ran.status.error().message().starts_with(c.prefix)) << ran.status.error().message();
  }
}

}  // namespace
}  // namespace kiv
