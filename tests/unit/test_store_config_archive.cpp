#include <gtest/gtest.h>

#include "store/aes_service.hpp"
#include "store/config_archive.hpp"
#include "util/base64.hpp"

namespace kiv::store {
namespace {

const std::string kKey = archiveKeyFrom("Str0ng!Key");

TEST(ArchiveKey, RightAlignsInThirtyTwoCharacters) {
  EXPECT_EQ(archiveKeyFrom("abc"), std::string(29, ' ') + "abc");
  EXPECT_EQ(archiveKeyFrom(std::string(32, 'k')), std::string(32, 'k'));
  EXPECT_EQ(archiveKeyFrom(std::string(40, 'k')), std::string(40, 'k'));
  // Width counts characters: a non-ASCII key does not make a 32-byte AES key.
  EXPECT_EQ(archiveKeyFrom("\xc3\xa4").size(), 33u);
}

TEST(ProcessSystemMasterKey, EncryptsOnlyTheMasterKeyValueMarkerIncluded) {
  const std::string body =
      "# header\n"
      "kiv.system.version=4\n"
      "kiv.system.masterkey=B64:AAECAwQFBgcICQoLDA0ODw==\n"
      "kiv.system.token=B64:xyz\n";
  auto exported = processSystemMasterKey(body, kKey, true);
  ASSERT_TRUE(exported);
  AesService aes = NewAesService("AES_CFB", 0);
  aes.SetMasterKey(kKey);
  const std::string expectedValue = base64Encode(aes.Encrypt("B64:AAECAwQFBgcICQoLDA0ODw==").value());
  EXPECT_EQ(*exported,
            "# header\n"
            "kiv.system.version=4\n"
            "kiv.system.masterkey=" +
                expectedValue +
                "\n"
                "kiv.system.token=B64:xyz\n");
  EXPECT_EQ(processSystemMasterKey(*exported, kKey, false).value(), body);
}

TEST(ProcessSystemMasterKey, PatternCases) {
  struct Case {
    std::string name, body;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"no master-key line", "kiv.system.version=4\n", false},
      {"empty text", "", false},
      {"dots match any character", "kivXsystemYmasterkey=B64:abc\n", true},
      {"last line without LF", "a=1\nkiv.system.masterkey=B64:abc", true},
      {"value with further =", "kiv.system.masterkey=B64:ab==\n", true},
  };
  for (const auto& c : cases) {
    auto exported = processSystemMasterKey(c.body, kKey, true);
    ASSERT_TRUE(exported) << c.name;
    EXPECT_EQ(*exported != c.body, c.changes) << c.name;
    EXPECT_EQ(processSystemMasterKey(*exported, kKey, false).value(), c.body) << c.name;
  }
  // Only the first line that matches is transformed.
  auto twice = processSystemMasterKey("kiv.system.masterkey=a\nkiv.system.masterkey=b\n", kKey, true).value();
  EXPECT_TRUE(twice.ends_with("\nkiv.system.masterkey=b\n"));
}

TEST(ProcessSystemMasterKey, FailuresReportTheCause) {
  EXPECT_FALSE(processSystemMasterKey("kiv.system.masterkey=B64:x\n", std::string(33, 'k'), true));
  EXPECT_FALSE(processSystemMasterKey("kiv.system.masterkey=not base64!\n", kKey, false));
  // A wrong key is not detected here: it yields other bytes, which the
  // master-key check of the imported file then rejects.
  auto exported = processSystemMasterKey("kiv.system.masterkey=B64:AAECAwQFBgcICQoLDA0ODw==\n", kKey, true);
  auto wrong = processSystemMasterKey(*exported, archiveKeyFrom("other"), false);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->starts_with("kiv.system.masterkey=B64:AAEC"));
}

}  // namespace
}  // namespace kiv::store
