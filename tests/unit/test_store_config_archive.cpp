#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store/aes_service.hpp"
#include "store/config_archive.hpp"
#include "testutil/archive_fixture.hpp"
#include "testutil/sandbox.hpp"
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

TEST(ProcessSystemMasterKey, TransformsEveryLineTheReaderTakesAsTheMasterKey) {
  struct Case {
    std::string name, body;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"no master-key line", "kiv.system.version=4\n", false},
      {"empty text", "", false},
      {"a comment", "#kiv.system.masterkey=B64:abc\n//kiv.system.masterkey=B64:abc\n", false},
      {"another key", "kivXsystemYmasterkey=B64:abc\nx.kiv.system.masterkey=B64:abc\n", false},
      {"blanks around the key", " kiv.system.masterkey =B64:abc\n", true},
      {"last line without LF", "a=1\nkiv.system.masterkey=B64:abc", true},
      {"value with further =", "kiv.system.masterkey=B64:ab==\n", true},
      {"CR before LF", "kiv.system.masterkey=B64:abc\r\n", true},
  };
  for (const auto& c : cases) {
    auto exported = processSystemMasterKey(c.body, kKey, true);
    ASSERT_TRUE(exported) << c.name;
    EXPECT_EQ(*exported != c.body, c.changes) << c.name;
    if (c.changes) EXPECT_EQ(exported->find("B64:abc"), std::string::npos) << c.name;
    EXPECT_EQ(processSystemMasterKey(*exported, kKey, false).value(), c.body) << c.name;
  }
  // The reader lets the last line win, so none of them may stay in clear;
  // a comment above them is no key line and stays as it is.
  const std::string body =
      "#kiv.system.masterkey=B64:old\n"
      "kiv.system.masterkey=B64:first\n"
      "kiv.system.masterkey=B64:second\n";
  auto exported = processSystemMasterKey(body, kKey, true).value();
  EXPECT_TRUE(exported.starts_with("#kiv.system.masterkey=B64:old\n"));
  EXPECT_EQ(exported.find("B64:first"), std::string::npos);
  EXPECT_EQ(exported.find("B64:second"), std::string::npos);
  EXPECT_EQ(processSystemMasterKey(exported, kKey, false).value(), body);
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

TEST(ReadTarEntries, RefusesEntriesTooLargeForAConfigurationFile) {
  kiv::testing::TempDir dir;
  const std::string sparse = (dir.path() / "sparse.tar").string();
  // 64 MiB declared, a few KiB on disk: the header alone must stop the read
  // (the end-to-end test declares gigabytes, under a memory limit).
  kiv::testing::writeSparseArchive(sparse, "/etc/KIVSystem", 64LL << 20);
  EXPECT_LT(std::filesystem::file_size(sparse), 16u << 10);
  const std::string tooLarge = "failed to copy tar item: the entry /etc/KIVSystem is larger than 4 MiB";
  auto read = readTarEntries(sparse, "sparse.tar", {"/etc/KIVSystem"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), tooLarge);
  // An entry nobody asked for is skipped unread, however large.
  EXPECT_TRUE(readTarEntries(sparse, "sparse.tar", {"/etc/KIVEnvironments"}));

  for (std::size_t size : {kMaxArchiveEntryBytes, kMaxArchiveEntryBytes + 1}) {
    const std::string path = (dir.path() / "big.tar").string();
    {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      auto tar = TarWriter::open(fd);
      ASSERT_TRUE(tar);
      struct stat info {};
      info.st_mode = 0600;
      ASSERT_TRUE(tar->add("/etc/KIVSystem", std::string(size, 'x'), info));
      ASSERT_TRUE(tar->finish());
      ::close(fd);
    }
    auto big = readTarEntries(path, "big.tar", {"/etc/KIVSystem"});
    if (size == kMaxArchiveEntryBytes) {
      ASSERT_TRUE(big) << big.error().message();
      EXPECT_EQ(big->at("/etc/KIVSystem").size(), size);
    } else {
      ASSERT_FALSE(big);
      EXPECT_EQ(big.error().message(), tooLarge);
    }
  }
}

// The entry cap has two checks, and each archive here passes one of them: a
// declared size over the cap is refused before any data is read (the archive
// ends inside the entry, so reading would fail on the truncation instead),
// and data that outgrows a small declared size is stopped at the cap (a pax
// sparse map puts the one stored byte at 8 MiB, and the library fills the
// hole before it with zeros).
TEST(ReadTarEntries, EachEntryCapCheckStopsWhatOnlyItSees) {
  kiv::testing::TempDir dir;
  const std::string tooLarge = "failed to copy tar item: the entry /etc/KIVSystem is larger than 4 MiB";
  struct Case {
    const char* what;
    std::string archive;
  };
  const Case cases[] = {
      {"5 MiB declared over 21 bytes",
       kiv::testing::handMadeTarEntry("/etc/KIVSystem", 5LL << 20, {}, "kiv.system.version=4\n")},
      {"10 bytes declared, a sparse map reaching 8 MiB",
       kiv::testing::handMadeTarEntry(
           "/etc/KIVSystem", 1,
           {{"GNU.sparse.size", "10"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "8388608,1"}}, "x") +
           kiv::testing::endOfArchive(1)},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / "made.tar").string();
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.archive;
      ASSERT_TRUE(out.flush()) << c.what;
    }
    EXPECT_LT(c.archive.size(), 8u << 10) << c.what;
    auto read = readTarEntries(path, "made.tar", {"/etc/KIVSystem"});
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().message(), tooLarge) << c.what;
  }
}

}  // namespace
}  // namespace kiv::store
