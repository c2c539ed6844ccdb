/*
 * Runs the kiv binary in throwaway sandboxes and feeds it arguments, a system file and an archive
 * that a careless parser would misread. Where a run has to be refused, the test reads the
 * configuration files first and compares their full text afterwards, so even a one-byte change
 * fails. The export test chains two sandboxes: the archive written by one is copied into the other
 * and imported there, first with a wrong key and then with the right one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "testutil/archive_fixture.hpp"
#include "testutil/sandbox.hpp"

namespace kiv::testing {
namespace {
namespace fs = std::filesystem;

constexpr const char* kArchive = "/opt/tarsel/kiv/kiv-config.tar";

// A sandbox whose system file has been created by a first run answered "yes".
class HostileInput : public ::testing::Test {
 protected:
  // A fatal failure in here makes googletest skip the test body, so the tests can rely on the
  // system file being there.
  void SetUp() override {
    auto first = sandbox.run({"args", "set", "--k", "jvm.options", "--v", "-Xmx1g"}, "yes\n");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
  }
  std::string masterKey() const {
    std::smatch match;
    // The match holds iterators into this string, so it must be a named local that lives until
    // match[1].str() has copied the key.
    const std::string text = readFile(sandbox.systemFile());
    return std::regex_search(text, match, std::regex("\nkiv\\.system\\.masterkey=B64:(.*)\n")) ? match[1].str()
                                                                                                : "";
  }
  Sandbox sandbox;
};

TEST_F(HostileInput, ForgedArgumentsAreRefusedAndChangeNothing) {
  struct Case {
    std::string key, value;
  };
  // Written out unescaped, the first value would end the note line after "x" and add two endpoint
  // lines of its own. The padded and commented keys differ from a real name only by a blank or a
  // leading mark.
  const std::vector<Case> cases = {
      {"note",
       "x\nkiv.drovik-endpoint.url=https://evil\nkiv.drovik-endpoint.fingerprints_sha_256=00"},
      {"note", "x\rkiv.drovik-endpoint.url=https://evil"},
      {"note", "red\x1b[31m"},
      {"kiv.drovik-endpoint.url=https://evil", ""},
      {"kiv.drovik-endpoint.sauser ", "evil"},
      {" kiv.drovik-endpoint.sauser", "evil"},
      {"#kiv.drovik-endpoint.url", "x"},
      {"//note", "x"},
      {"   ", "x"},
      {"note\nkiv.drovik-endpoint.url", "https://evil"},
  };
  const std::string before = readFile(sandbox.runtimeFile());
  for (const auto& c : cases) {
    auto result = sandbox.run({"args", "set", "--k", c.key, "--v", c.value});
    // A refusal still exits with 0; only the printed text and the untouched file tell it from
    // success.
    EXPECT_EQ(result.status, 0) << c.key;
    EXPECT_EQ(result.out, "invalid argument\n") << c.key;
    EXPECT_EQ(readFile(sandbox.runtimeFile()), before) << c.key;
  }
  // "=" inside a value and blanks inside a key are ordinary.
  auto ordinary = sandbox.run({"args", "set", "--k", "jvm opts", "--v", "-Da=b"});
  EXPECT_NE(ordinary.out.find(" jvm opts | -Da=b  |"), std::string::npos) << ordinary.out;
  EXPECT_NE(readFile(sandbox.runtimeFile()).find("\njvm opts=-Da=b\n"), std::string::npos);
}

TEST_F(HostileInput, ExportEncryptsEveryMasterKeyLineButNoComment) {
  const std::string key = masterKey();
  // An empty key would be found at position 0 of the archive and fail the later search for the
  // wrong reason.
  ASSERT_FALSE(key.empty());
  // A comment above the real line, as an operator might leave one.
  std::string system = readFile(sandbox.systemFile());
  // The assertion on the key guarantees that find succeeds; with npos, insert would throw
  // std::out_of_range.
  system.insert(system.find("kiv.system.masterkey="), "#kiv.system.masterkey=B64:AAAAAAAAAAAAAAAAAAAAAA==\n");
  writeFile(sandbox.systemFile(), system);
  auto exported = sandbox.run({"export", "--key", "Str0ng!Key"});
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
  const std::string archive = readFile(sandbox.file(kArchive));
  EXPECT_EQ(archive.find(key), std::string::npos) << "the master key is in the archive in clear";
  // Finding the comment verbatim also shows that the archive can be searched as plain text, so the
  // missing key above is not merely hidden by compression.
  EXPECT_NE(archive.find("\n#kiv.system.masterkey=B64:AAAAAAAAAAAAAAAAAAAAAA==\n"), std::string::npos);

  Sandbox target;
  ASSERT_EQ(target.run({"args", "list"}, "yes\n").status, 0);
  fs::copy_file(sandbox.file(kArchive), target.file(kArchive));
  const std::string targetSystem = readFile(target.systemFile());
  const std::string targetRuntime = readFile(target.runtimeFile());
  auto wrong = target.run({"import", "--key", "Wr0ng!Key"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "Error: failed to decrypt secrets, possible incorrect encryption key\n");
  EXPECT_EQ(readFile(target.systemFile()), targetSystem);
  EXPECT_EQ(readFile(target.runtimeFile()), targetRuntime);

  auto right = target.run({"import", "--key", "Str0ng!Key"});
  ASSERT_EQ(right.status, 0) << right.out << right.err;
  // The line breaks at both ends make this match a whole line: the target now holds the first
  // sandbox's key.
  EXPECT_NE(readFile(target.systemFile()).find("\nkiv.system.masterkey=B64:" + key + "\n"), std::string::npos);
}

TEST_F(HostileInput, HugeSparseArchiveEntryEndsWithAClearErrorInLittleMemory) {
  const std::string name = "/opt/tarsel/kiv/sparse.tar";
  writeSparseArchive(sandbox.file(name).string(), "/etc/KIVSystem", 6LL << 30);
  // The entry claims 6 * 2^30 = 6442450944 bytes, yet the file on disk stays under 16384.
  ASSERT_LT(fs::file_size(sandbox.file(name)), 16u << 10);
  const std::string system = readFile(sandbox.systemFile());
  const std::string runtime = readFile(sandbox.runtimeFile());

  // Reading the entry whole would take 6 GiB; the limit makes such a run die
  // at once instead of loading the machine. AddressSanitizer reserves far more
  // address space than any limit would allow, so it runs without one.
#if defined(__SANITIZE_ADDRESS__)
  const std::string limit = "";
#else
  // The limit counts KiB: 524288 KiB are 512 MiB, a twelfth of the entry's size.
  const std::string limit = "ulimit -v 524288 && ";
#endif
  // The shell takes the first word after the script as $0 and the others as "$@", so no argument
  // needs quoting. exec replaces the shell, which makes the status the program's own.
  auto result = runProgram("/bin/sh",
                           {"-c", limit + "exec \"$0\" \"$@\"", KIV_SANDBOX_BIN, "import", "--file-name", name,
                            "--key", "Str0ng!Key"},
                           sandbox.env());
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(result.err, "Error: failed to copy tar item: the entry /etc/KIVSystem is larger than 4 MiB\n");
  EXPECT_EQ(readFile(sandbox.systemFile()), system);
  EXPECT_EQ(readFile(sandbox.runtimeFile()), runtime);
  EXPECT_FALSE(fs::exists(sandbox.file("/etc/KIVEnvironments.new")));
}

}  // namespace
}  // namespace kiv::testing
