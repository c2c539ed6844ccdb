/*
 * Moves a configuration between sandboxed appliances with export and import, and checks that the
 * secrets arrive readable or that a refused import leaves the files as they were. Appliance
 * prepares each side; a test exports from one, copies the archive into the other's sandbox and
 * imports it there with the same or a different key. Other tests hold the archive format against
 * the system's tar and a Python tool, so that a mistake shared by export and import would still
 * show; they skip themselves where those tools are absent.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>

#include "testutil/sandbox.hpp"

namespace kiv::testing {
namespace {
namespace fs = std::filesystem;

// The path as the program sees it; sandbox.file() turns it into the real location below the
// sandbox root. Both export and import use it when --file-name is not given.
constexpr const char* kArchive = "/opt/tarsel/kiv/kiv-config.tar";
const std::string kTool = std::string(KIV_SOURCE_DIR) + "/tests/e2e/store_archive_tool.py";

bool haveIndependentTools() {
  return runProgram("/bin/sh", {"-c", "command -v tar >/dev/null && python3 -c 'import cryptography'"})
             .status == 0;
}

// How `tar -tv` shows a regular file's mode: "-rw-rw----".
std::string lsMode(fs::perms perms) {
  std::string shown = "-";
  const char letters[] = {'r', 'w', 'x'};
  // Goes from the owner's read bit (8) down to the others' execute bit (0), and (8 - bit) % 3
  // picks the letter: bits 8, 7 and 6 give r, w and x, then bit 5 starts again at r. Mode 0660 has
  // bits 8, 7, 5 and 4 set, which yields "-rw-rw----".
  for (int bit = 8; bit >= 0; --bit) {
    const bool set = (static_cast<unsigned>(perms) & (1U << bit)) != 0;
    shown += set ? letters[(8 - bit) % 3] : '-';
  }
  return shown;
}

RunResult tool(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"python3", "-W", "ignore", kTool};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram("/usr/bin/env", all);
}

// An appliance whose system file exists and whose runtime file holds a secret.
class Appliance {
 public:
  // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed preparation is
  // recorded but the test goes on. With an empty password the runtime file is left as the first
  // run made it, which suits an import target.
  explicit Appliance(const std::string& servicePassword = "") {
    EXPECT_EQ(sandbox.run({"args", "list"}, "yes\n").status, 0);
    if (!servicePassword.empty()) {
      writeFile(sandbox.runtimeFile(),
                "kiv.drovik-endpoint.url=https://drovik\n"
                "kiv.drovik-endpoint.sauser=kiv\n"
                "kiv.drovik-endpoint.sapass=" +
                    servicePassword + "\n");
      EXPECT_EQ(sandbox.run({"args", "list"}).status, 0);  // stores the secret encrypted
    }
  }
  std::string showSecrets() const { return sandbox.run({"show", "--show-password"}).out; }
  Sandbox sandbox;
};

TEST(ExportImport, RoundTripBetweenTwoAppliances) {
  Appliance source("S3cret!pw");
  auto exported = source.sandbox.run({"export", "--key", "Str0ng!Key"});
  ASSERT_EQ(exported.status, 0) << exported.out << exported.err;
  EXPECT_EQ(exported.out, "");

  Appliance target;
  fs::copy_file(source.sandbox.file(kArchive), target.sandbox.file(kArchive));
  auto imported = target.sandbox.run({"import", "--key", "Str0ng!Key"});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  // The target began with a master key of its own, so equal files mean that import replaced it
  // with the source's key, recovered with the export key.
  EXPECT_EQ(readFile(target.sandbox.systemFile()), readFile(source.sandbox.systemFile()));

  const std::string shown = target.showSecrets();
  EXPECT_FALSE(shown.starts_with("The primary key")) << "the imported key passes the check";
  EXPECT_NE(shown.find("| S3cret!pw "), std::string::npos) << shown;
  EXPECT_EQ(shown, source.showSecrets());
}

TEST(ExportImport, WrongKeyFailsAndChangesNothing) {
  Appliance source("S3cret!pw");
  ASSERT_EQ(source.sandbox.run({"export", "--key", "Str0ng!Key"}).status, 0);
  Appliance target("0ther!pw");
  fs::copy_file(source.sandbox.file(kArchive), target.sandbox.file(kArchive));
  // Both files are compared because they belong together: a new system file beside the old runtime
  // file would leave secrets that its master key cannot decrypt. The wrong key must therefore be
  // noticed before either is written.
  const std::string system = readFile(target.sandbox.systemFile());
  const std::string runtime = readFile(target.sandbox.runtimeFile());

  auto imported = target.sandbox.run({"import", "--key", "Wr0ng!Key"});
  EXPECT_EQ(imported.status, 1);
  EXPECT_EQ(imported.err, "Error: failed to decrypt secrets, possible incorrect encryption key\n");
  EXPECT_TRUE(imported.out.ends_with("failed to decrypt secrets, possible incorrect encryption key\n"));
  EXPECT_EQ(readFile(target.sandbox.systemFile()), system);
  EXPECT_EQ(readFile(target.sandbox.runtimeFile()), runtime);
}

TEST(ExportImport, KeyRefusals) {
  Appliance appliance("S3cret!pw");
  // No archive exists in this sandbox, so import must complain about the key before it looks for
  // the file.
  for (const char* command : {"export", "import"}) {
    auto ran = appliance.sandbox.run({command});
    EXPECT_EQ(ran.status, 1) << command;
    EXPECT_EQ(ran.err, "Error: empty encryption key specified\n") << command;
  }
  // Unlike a missing key, a weak one ends with status 0, so the message and the absent archive are
  // what show that nothing was exported.
  auto weak = appliance.sandbox.run({"export", "--key", "abc"});
  EXPECT_EQ(weak.status, 0);
  EXPECT_TRUE(
      weak.out.starts_with("The encryption key does not meet criteria of the enforcing password policy:\n"));
  EXPECT_FALSE(fs::exists(appliance.sandbox.file(kArchive)));
}

TEST(ExportImport, OurArchiveReadsWithIndependentTools) {
  if (!haveIndependentTools()) GTEST_SKIP() << "needs tar and python3 with cryptography";
  Appliance source("S3cret!pw");
  // A three-character key works as 29 blanks and the key; only --force lets it pass.
  ASSERT_EQ(source.sandbox.run({"export", "--key", "abc", "--force"}).status, 0);
  const fs::path archive = source.sandbox.file(kArchive);

  // The shell takes the word after the script as $0, so the path needs no quoting inside the
  // script text.
  auto listing = runProgram("/bin/sh", {"-c", "tar -tvf \"$0\" 2>/dev/null", archive.string()});
  // Each entry keeps its file's mode: 0660 as root gives them, the umask's otherwise.
  if (runningAsRoot()) EXPECT_EQ(lsMode(fs::status(source.sandbox.systemFile()).permissions()), "-rw-rw----");
  EXPECT_NE(listing.out.find(lsMode(fs::status(source.sandbox.systemFile()).permissions()) + " "),
            std::string::npos)
      << listing.out;
  EXPECT_NE(listing.out.find(" /etc/KIVSystem\n"), std::string::npos) << listing.out;
  EXPECT_TRUE(listing.out.ends_with(" /etc/KIVEnvironments\n")) << listing.out;

  auto read = tool({"read", archive.string(), "abc"});
  ASSERT_EQ(read.status, 0) << read.err;
  auto result = nlohmann::json::parse(read.out);
  EXPECT_EQ(result["names"], nlohmann::json::array({"/etc/KIVSystem", "/etc/KIVEnvironments"}));
  EXPECT_TRUE(result["format_ustar"].get<bool>());
  EXPECT_TRUE(result["stored_key_marker"].get<bool>());
  EXPECT_TRUE(result["key_check"].get<bool>());
  EXPECT_EQ(result["sapass"], "S3cret!pw");
  EXPECT_EQ(result["runtime"], readFile(source.sandbox.runtimeFile()));

  // Only the master-key line differs from the system file.
  const std::string file = readFile(source.sandbox.systemFile());
  const std::string entry = result["system"];
  // Cuts from the key's name up to its line break, which stays: "a\nkiv.system.masterkey=x\nb\n"
  // becomes "a\n\nb\n". The text must contain the key line and a line break after it; otherwise
  // find returns npos and the second substr throws, which fails the test.
  auto withoutKeyLine = [](const std::string& text) {
    auto start = text.find("kiv.system.masterkey=");
    return text.substr(0, start) + text.substr(text.find('\n', start));
  };
  EXPECT_NE(entry, file);
  EXPECT_EQ(withoutKeyLine(entry), withoutKeyLine(file));

  struct stat st {};
  ASSERT_EQ(::stat(source.sandbox.systemFile().c_str(), &st), 0);
  const auto& info = result["info"]["/etc/KIVSystem"];
  EXPECT_EQ(info["mode"], st.st_mode & 07777);
  EXPECT_EQ(info["uid"], st.st_uid);
  // Measured against the entry and not st_size, because the rewritten key line may have another
  // length.
  EXPECT_EQ(info["size"], entry.size());
  if (runningAsRoot()) EXPECT_EQ(info["uname"], "tarsel-kiv");

  Appliance target;
  fs::copy_file(archive, target.sandbox.file(kArchive));
  // By the padding described above, abcd would be 28 blanks and four letters, a different key. The
  // same target then accepts abc, so the refused attempt did not spoil it.
  EXPECT_EQ(target.sandbox.run({"import", "--key", "abcd"}).status, 1);
  EXPECT_EQ(target.sandbox.run({"import", "--key", "abc"}).status, 0);
  EXPECT_NE(target.showSecrets().find("| S3cret!pw "), std::string::npos);
}

TEST(ExportImport, ImportsAnArchiveFromAnIndependentWriter) {
  if (!haveIndependentTools()) GTEST_SKIP() << "needs tar and python3 with cryptography";
  Appliance target("0ther!pw");
  const std::string archive = target.sandbox.file("/opt/tarsel/kiv/foreign.tar").string();
  ASSERT_EQ(tool({"write", archive, "Str0ng!Key", "F0reign!pw"}).status, 0);

  // The tool was given the real path, the program gets the path inside the sandbox; both name the
  // same file.
  auto imported =
      target.sandbox.run({"import", "--file-name", "/opt/tarsel/kiv/foreign.tar", "--key", "Str0ng!Key"});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  const std::string shown = target.showSecrets();
  EXPECT_FALSE(shown.starts_with("The primary key")) << shown;
  EXPECT_NE(shown.find("| F0reign!pw "), std::string::npos) << shown;
  EXPECT_NE(shown.find("| https://independent "), std::string::npos) << shown;
  EXPECT_NE(readFile(target.sandbox.runtimeFile()).find("\nfrom.archive=yes\n"), std::string::npos);
  EXPECT_EQ(readFile(target.sandbox.runtimeFile()).find("unrelated"), std::string::npos);
}

TEST(ExportImport, EntryNamesWithoutTheLeadingSlashAreNotFound) {
  if (!haveIndependentTools()) GTEST_SKIP() << "needs tar and python3 with cryptography";
  Appliance source("S3cret!pw");
  // The system's tar stores the files under relative names.
  const std::string archive = source.sandbox.file("/opt/tarsel/kiv/relative.tar").string();
  // With -C the entries are stored as etc/KIVSystem and etc/KIVEnvironments, while import looks
  // for /etc/KIVSystem. Here $0 is the archive and $1 the sandbox root.
  auto tarred = runProgram(
      "/bin/sh", {"-c", "tar --format=ustar -cf \"$0\" -C \"$1\" etc/KIVSystem etc/KIVEnvironments", archive,
                  source.sandbox.root().string()});
  ASSERT_EQ(tarred.status, 0) << tarred.err;
  const std::string system = readFile(source.sandbox.systemFile());

  auto imported =
      source.sandbox.run({"import", "--file-name", "/opt/tarsel/kiv/relative.tar", "--key", "Str0ng!Key"});
  EXPECT_EQ(imported.status, 1);
  EXPECT_EQ(imported.err, "Error: can not find system config file in tar\n");
  EXPECT_EQ(readFile(source.sandbox.systemFile()), system);
}

}  // namespace
}  // namespace kiv::testing
