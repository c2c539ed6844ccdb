/*
 * Checks how configuration text is read, checked, held in memory and written back. The first tests
 * hand text straight to the line reader and its checks; the later ones go through ConfigService,
 * mostly with files in a temporary directory, and compare the file's bytes or load it into a
 * second ConfigService. A service needs its key, from NewCreateFile or LoadSystemConfig, before it
 * saves or loads a runtime file with encrypted values. Several tests also check that a refused
 * load leaves the store as it was and a refused save leaves the file unchanged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include "store/config_service.hpp"
#include "store/kv_format.hpp"
#include "store/master_key.hpp"
#include "testutil/padded_config.hpp"
#include "testutil/sandbox.hpp"
#include "util/base64.hpp"
#include "util/goquote.hpp"
#include "util/read_file.hpp"

namespace kiv::store {
namespace {
using kiv::testing::readFile;
using kiv::testing::TempDir;
using kiv::testing::writeFile;

// The exact text of a runtime file with nothing set. The section headings are written even when
// their sections are empty, and the round-trip test below cuts this text at the AMQP heading to
// build its own expectation.
constexpr std::string_view kEmptyRuntime =
    "############# Lumtra runtime environments ###############\n"
    "\n#Drovik\n"
    "\n#AMQP\n"
    "\n#Optionals\n";

// Wraps the text in a stream, so the line rules can be tested without a file and a missing final
// LF reaches the reader as given.
Result<KeyValues> parse(const std::string& text) {
  std::istringstream in(text);
  return loadFromReader(in);
}

TEST(KeyValueReader, FollowsTheLineRules) {
  struct Case {
    std::string input;
    KeyValues expected;
  };
  // The first '=' splits a line, so a=b=c gives the key a and the value b=c. A line with no '=' or
  // with an empty key is dropped without an error. '#' and '//' start a comment in the first
  // column alone; after blanks, #x is a key. A repeated key keeps its last value. Trimming takes
  // tabs and CRs as well, so v\r\r\n still gives v.
  const std::vector<Case> cases = {
      {"key = value\n", {{"key", "value"}}},
      {"key=value", {{"key", "value"}}},
      {"a=b=c\n", {{"a", "b=c"}}},
      {"=x\nnoequals\n\n", {}},
      {"#x=1\n//y=2\n", {}},
      {"  #x=1\n", {{"#x", "1"}}},
      {"k=1\nk=2\n", {{"k", "2"}}},
      {"k=v\r\nj= w \r\n", {{"k", "v"}, {"j", "w"}}},
      {"k=v\r\r\n", {{"k", "v"}}},
      {"empty=\n", {{"empty", ""}}},
      {"\tk\t=\tv\t\n", {{"k", "v"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.input);
    ASSERT_TRUE(parsed) << c.input;
    EXPECT_EQ(*parsed, c.expected) << c.input;
  }
}

TEST(KeyValueReader, RefusesLinesOf64KiBOrMore) {
  // The bound counts the bytes before the LF. "k=" plus kMaxLineBytes - 3 fill characters makes
  // kMaxLineBytes - 1, the longest line taken, with or without a final LF. One character more
  // makes kMaxLineBytes and is refused.
  EXPECT_TRUE(parse("k=" + std::string(kMaxLineBytes - 3, 'x') + "\n"));
  EXPECT_TRUE(parse("k=" + std::string(kMaxLineBytes - 3, 'x')));
  EXPECT_FALSE(parse("k=" + std::string(kMaxLineBytes - 2, 'x') + "\n"));
  // A short line before the long one does not rescue the read: the result is an error for the
  // whole text, not the pairs found so far.
  EXPECT_FALSE(parse("a=1\nk=" + std::string(kMaxLineBytes, 'x')));
}

TEST(KeyValueReader, LinesASaveCouldNotWriteBackAreNamed) {
  for (const auto& [input, error] : std::vector<std::pair<std::string, std::string>>{
           {"a=1\nk=v\x1bw\n", "line 2: the value of k holds a control character"},
           {"#c\r\n\nk\x7f=v\n", "line 3: the key \"k\\x7f\" holds a control character"},
           {"k=a\tb\r\n", "line 1: the value of k holds a control character"},
       }) {
    auto fits = checkLinesWriteBack(input);
    ASSERT_FALSE(fits) << goQuote(input);
    EXPECT_EQ(fits.error().message(), error);
  }
  // Lines that are not taken are not looked at; blanks around are no part.
  EXPECT_TRUE(checkLinesWriteBack("#\x1b\nno equals \x01\n\tk\t=\tv\t\r\n"));
}

// Whatever the reader takes from a file comes back the same after a save and
// another read: no key dropped, renamed or merged between two runs.
TEST(KeyValueReader, WhatIsReadSurvivesASaveAndAReload) {
  // The seed differs on each run and is put in the failure trace; to repeat a failing run, set the
  // seed to the printed number.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  // LF is left out, so random text cannot break a line in two. The control bytes make some files
  // unwritable on purpose. "ENC:B64:" stands in a literal of its own because a hex escape takes as
  // many hex digits as follow: \xff directly before the E would be read as one longer escape.
  const std::string alphabet =
      std::string("abcXYZ019 .-_#/=:;\"'\\\t\r") + "\x01\x1b\x7f\x80\xc3\xa9\xff" + "ENC:B64:";
  auto randomText = [&](std::size_t maxLength) {
    std::string text;
    for (std::size_t n = random() % (maxLength + 1); n > 0; --n) text += alphabet[random() % alphabet.size()];
    return text;
  };
  TempDir dir;
  const std::string first = (dir.path() / "first").string(), second = (dir.path() / "second").string();
  int accepted = 0;
  for (int round = 0; round < 400; ++round) {
    std::string file;
    for (std::size_t lines = random() % 6; lines > 0; --lines) {
      // The fixed "opt" gives most lines a usable key, while a random '=' or '#' before it still
      // produces short keys and comments. A key has at most 3 + 3 + 6 = 12 characters, too few for
      // a Drovik or AMQP key, so what is read lands in the table that ListValues returns.
      file +=
          randomText(3) + "opt" + randomText(6) + "=" + randomText(12) + (random() % 4 == 0 ? "\r\n" : "\n");
    }
    SCOPED_TRACE(goQuote(file));
    auto parsed = parse(file);
    // The expected outcome comes from the reader and the check called directly; LoadRuntimeConfig
    // must then succeed for exactly the same texts.
    const bool writable = parsed && checkLinesWriteBack(file);
    writeFile(first, file);
    ConfigService loaded;
    auto load = loaded.LoadRuntimeConfig(first);
    ASSERT_EQ(static_cast<bool>(load), writable);
    if (!writable) {
      EXPECT_NE(load.error().message().find("read " + first + ": line "), std::string::npos)
          << load.error().message();
      EXPECT_EQ(readFile(first), file);
      continue;
    }
    ++accepted;
    // The flag chooses what is written: false gives the runtime file, true the system file.
    ASSERT_TRUE(loaded.SaveToFile(second, false));
    ConfigService reloaded;
    ASSERT_TRUE(reloaded.LoadRuntimeConfig(second)) << readFile(second);
    // An empty value is not written (and means the same as none).
    std::map<std::string, std::string> expected;
    for (const auto& [key, value] : loaded.ListValues())
      if (!value.empty()) expected[key] = value;
    EXPECT_EQ(reloaded.ListValues(), expected) << goQuote(readFile(second));
  }
  // Guards against a test that passes without testing: if nearly all random files were refused,
  // the loop would seldom reach the save and reload.
  EXPECT_GT(accepted, 50) << "the cases must reach the save";
}

// GoogleTest builds a new fixture object for each test, so no values or files carry over from one
// test to the next.
class ConfigServiceTest : public ::testing::Test {
 protected:
  ConfigService config;
  TempDir dir;
  std::string path(const char* name) const { return (dir.path() / name).string(); }
};

TEST_F(ConfigServiceTest, FreshStoreSavesTheBareRuntimeLayout) {
  ASSERT_TRUE(config.SaveToFile(path("env"), false));
  EXPECT_EQ(readFile(path("env")), kEmptyRuntime);
}

// A key that starts like a comment is read from a line with blanks before
// it; the save must write it so that the next read still takes it.
TEST_F(ConfigServiceTest, KeysThatStartLikeACommentSurviveASave) {
  writeFile(path("env"), "  #opt=v\n\t//web=w\n");
  ASSERT_TRUE(config.LoadRuntimeConfig(path("env")));
  ASSERT_EQ(config.ListValues(), (std::map<std::string, std::string>{{"#opt", "v"}, {"//web", "w"}}));
  ASSERT_TRUE(config.SaveToFile(path("saved"), false));
  ConfigService reloaded;
  ASSERT_TRUE(reloaded.LoadRuntimeConfig(path("saved")));
  EXPECT_EQ(reloaded.ListValues(), config.ListValues()) << readFile(path("saved"));
}

TEST_F(ConfigServiceTest, RuntimeFileRoundTripsSecretsInDeclarationOrder) {
  // Creating the system file also gives this service its key. It has to come before the save,
  // which encrypts the passwords and the token.
  ASSERT_TRUE(config.NewCreateFile(path("sys"), "AES_CBC", "256", "PKCS5Padding"));
  model::Drovik d;
  d.URL = "https://drovik";
  d.ServiceUser = "kiv";
  d.ServicePass = "S3cret!pass";
  d.Username = "admin@system";  // temporary: never saved
  d.Password = "adminpw";
  d.MQTTToken = "tok";
  config.SetDrovikModel(d);
  model::Amqp a;
  a.Host = "broker";
  a.Password = "amqp-secret";
  config.SetAMQPModel(a);
  config.SetValue("jvm.options", "-Xmx1g");
  config.SetValue("empty.value", "");
  ASSERT_TRUE(config.SaveToFile(path("env"), false));

  const std::string text = readFile(path("env"));
  // Encrypts the plain text again and expects the same characters as in the file. This works only
  // because the same key and plain text give the same ciphertext; with a random part in each
  // encryption the comparison would fail.
  auto enc = [&](const std::string& plain) { return base64Encode(config.aes().Encrypt(plain).value()); };
  // The prefix of the bare layout ends just before the blank line above #AMQP, so it includes the
  // #Drovik heading. Username, Password and the empty table value must leave no line at all.
  EXPECT_EQ(text, std::string(kEmptyRuntime.substr(0, kEmptyRuntime.find("\n#AMQP"))) +
                      "kiv.drovik-endpoint.url=https://drovik\n"
                      "kiv.drovik-endpoint.sauser=kiv\n"
                      "kiv.drovik-endpoint.sapass=ENC:" +
                      enc("S3cret!pass") +
                      "\n"
                      "kiv.drovik-endpoint.mqtt.ext-token=ENC:" +
                      enc("tok") +
                      "\n"
                      "\n#AMQP\n"
                      "kiv.drovik-amqp.host=broker\n"
                      "kiv.drovik-amqp.xpass=ENC:" +
                      enc("amqp-secret") +
                      "\n"
                      "\n#Optionals\n"
                      "jvm.options=-Xmx1g\n");

  ConfigService reader;
  // The system file goes first because it holds the key; the runtime file's ENC: values cannot be
  // decrypted without it.
  ASSERT_TRUE(reader.LoadSystemConfig(path("sys")));
  ASSERT_TRUE(reader.LoadRuntimeConfig(path("env")));
  EXPECT_EQ(reader.GetDrovikModel().ServicePass, "S3cret!pass");
  EXPECT_EQ(reader.GetDrovikModel().MQTTToken, "tok");
  EXPECT_EQ(reader.GetDrovikModel().Username, "");
  EXPECT_EQ(reader.GetAMQPModel().Password, "amqp-secret");
  EXPECT_EQ(reader.ListValues(), (std::map<std::string, std::string>{{"jvm.options", "-Xmx1g"}}));
  ASSERT_TRUE(reader.SaveToFile(path("env2"), false));
  EXPECT_EQ(readFile(path("env2")), text) << "equal configurations give equal files";
}

TEST_F(ConfigServiceTest, SystemFileHoldsEncodedValuesAndPassesTheKeyCheck) {
  ASSERT_TRUE(config.NewCreateFile(path("sys"), "AES_CFB", "128", "NoPadding"));
  const std::string text = readFile(path("sys"));
  EXPECT_TRUE(
      text.starts_with("############# Lumtra System environments ################\n"
                       "kiv.system.version=4\n"
                       "kiv.system.masterkey=B64:"));
  EXPECT_NE(text.find("kiv.system.cipher=B64:" + base64Encode("AES_CFB") + "\n"), std::string::npos);
  EXPECT_NE(text.find("kiv.system.padding=B64:" + base64Encode("NoPadding") + "\n"), std::string::npos);
  EXPECT_EQ(text.find("preVersion"), std::string::npos);

  ConfigService reader;
  ASSERT_TRUE(reader.LoadSystemConfig(path("sys")));
  model::System s = reader.GetSystemModel();
  EXPECT_EQ(s.MasterKey, config.GetSystemModel().MasterKey);
  EXPECT_EQ(s.AuthToken.size(), 44u);
  EXPECT_TRUE(CheckingMasterKey(s.MasterKey, s.Token, s.Cipher, paddingModeOf(s.Padding)));
  EXPECT_EQ(readFile(path("sys")), text) << "a current file is not rewritten";
}

TEST_F(ConfigServiceTest, MarkersApplyOnlyToFieldsWithTheirFlag) {
  ASSERT_TRUE(config.NewCreateFile(path("sys"), "AES_CFB", "128", "NoPadding"));
  // Each line pairs a marker with a field whose flags do or do not allow it. A B64: value is
  // decoded only where the field is flagged as encoded: the same text stays as it is in the url
  // but becomes "hello" in the token. A secret without a marker is taken as plain text.
  std::istringstream in(
      "kiv.drovik-endpoint.sapass=plain-value\n"
      "kiv.drovik-endpoint.url=B64:aGVsbG8=\n"
      "kiv.drovik-endpoint.amqp-xpass=B64:aGVsbG8=\n"
      "kiv.drovik-endpoint.mqtt.ext-token=B64:aGVsbG8=\n"
      "kiv.drovik-amqp.xpass=ENC:bm90IGNpcGhlcnRleHQ=\n"
      "kiv.drovik-endpoint.fingerprints_sha_256=enc:lower\n");
  model::Amqp before;
  before.Password = "kept";
  config.SetAMQPModel(before);
  ASSERT_TRUE(config.LoadRuntimeConfigFromReader(in));
  auto d = config.GetDrovikModel();
  EXPECT_EQ(d.ServicePass, "plain-value");
  EXPECT_EQ(d.URL, "B64:aGVsbG8=") << "not encoded: taken verbatim";
  EXPECT_EQ(d.AMQPPassword, "B64:aGVsbG8=") << "encrypted without encoded: taken verbatim";
  EXPECT_EQ(d.MQTTToken, "hello") << "encrypted and encoded: B64 decodes";
  EXPECT_EQ(d.FingerPrints, "enc:lower");
  // Whatever an ENC: value decrypts to under CFB is taken; the check token
  // is what catches a wrong key. A wrong key length keeps the old value.
  ConfigService keyless;
  keyless.SetAMQPModel(before);
  std::istringstream again("kiv.drovik-amqp.xpass=ENC:bm90IGNpcGhlcnRleHQ=\n");
  // The load as a whole succeeds although this service has no key. Just the field that cannot be
  // decrypted is passed over, so the password set before stays.
  ASSERT_TRUE(keyless.LoadRuntimeConfigFromReader(again));
  EXPECT_EQ(keyless.GetAMQPModel().Password, "kept");

  // A secret that was read in plain text does not stay so: the next save writes it encrypted.
  ASSERT_TRUE(config.SaveToFile(path("env"), false));
  EXPECT_NE(readFile(path("env"))
                .find("kiv.drovik-endpoint.sapass=ENC:" +
                      base64Encode(config.aes().Encrypt("plain-value").value()) + "\n"),
            std::string::npos);
}

TEST_F(ConfigServiceTest, OldVersionsAreUpgradedAndRewritten) {
  struct Case {
    std::string version;
    std::string expectedPre;
  };
  // Each of these versions is brought to 4, gets a new auth token and is written back to the file.
  // Versions 2 and 1 are remembered in PreVersion; 10 is not, and then the preVersion line is left
  // out of the file.
  for (const auto& c : std::vector<Case>{{"2", "2"}, {"1", "1"}, {"10", ""}}) {
    ConfigService writer;
    ASSERT_TRUE(writer.NewCreateFile(path("sys"), "AES_CFB", "128", "NoPadding"));
    std::string text = readFile(path("sys"));
    // The 9 characters replaced are "version=4" itself, so the rest of the file, key and check
    // token included, stays valid for the load.
    text.replace(text.find("version=4"), 9, "version=" + c.version);
    const std::string oldToken = writer.GetSystemModel().AuthToken;

    writeFile(path("sys"), text);
    ConfigService upgraded;
    ASSERT_TRUE(upgraded.LoadSystemConfig(path("sys")));
    model::System s = upgraded.GetSystemModel();
    EXPECT_EQ(s.Version, "4") << c.version;
    EXPECT_EQ(s.PreVersion, c.expectedPre) << c.version;
    EXPECT_NE(s.AuthToken, oldToken) << c.version;

    const std::string rewritten = readFile(path("sys"));
    EXPECT_NE(rewritten.find("kiv.system.version=4\n"), std::string::npos) << c.version;
    EXPECT_EQ(rewritten.find("preVersion") != std::string::npos, !c.expectedPre.empty()) << c.version;
    EXPECT_NE(rewritten.find("kiv.system.deployer.auth_token=" + s.AuthToken + "\n"), std::string::npos);
  }
}

TEST_F(ConfigServiceTest, AFileWithoutVersionLineIsNotUpgraded) {
  // With no version line the model keeps its default of 4, so there is nothing to upgrade and the
  // file must stay byte for byte the same.
  writeFile(path("sys"), "kiv.system.cipher=B64:" + base64Encode("AES_CFB") + "\n");
  ASSERT_TRUE(config.LoadSystemConfig(path("sys")));
  EXPECT_EQ(config.GetSystemModel().Version, "4");
  EXPECT_EQ(readFile(path("sys")), "kiv.system.cipher=B64:" + base64Encode("AES_CFB") + "\n");
}

TEST_F(ConfigServiceTest, MissingFilesAndLongLinesLeaveTheStoreAlone) {
  EXPECT_FALSE(config.LoadSystemConfig(path("none")));
  EXPECT_FALSE(config.LoadRuntimeConfig(path("none")));
  // The url line is valid and comes first, yet it must not reach the store: a file that fails on a
  // later line is not applied in part.
  writeFile(path("env"), "kiv.drovik-endpoint.url=u\njvm=" + std::string(kMaxLineBytes, 'x') + "\n");
  EXPECT_FALSE(config.LoadRuntimeConfig(path("env")));
  EXPECT_EQ(config.GetDrovikModel().URL, "");
}

TEST_F(ConfigServiceTest, AValueTheReaderWouldRefuseIsNeverSaved) {
  config.SetValue("jvm", "small");
  ASSERT_TRUE(config.SaveToFile(path("env"), false));
  const std::string before = readFile(path("env"));
  config.SetValue("jvm", std::string(kMaxLineBytes, 'x'));
  auto saved = config.SaveToFile(path("env"), false);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("the value of jvm is too long"), std::string::npos)
      << saved.error().message();
  EXPECT_EQ(readFile(path("env")), before);

  // "jvm=" takes 4 bytes, so the line is 4 + kMaxLineBytes - 5 = kMaxLineBytes - 1 bytes long, one
  // below the length that is refused.
  config.SetValue("jvm", std::string(kMaxLineBytes - 5, 'x'));  // the longest line the reader takes
  ASSERT_TRUE(config.SaveToFile(path("env"), false));
  ConfigService reader;
  ASSERT_TRUE(reader.LoadRuntimeConfig(path("env")));
  EXPECT_EQ(reader.GetValue("jvm").value().size(), kMaxLineBytes - 5);
}

// Every way a configuration file is written takes the whole text up to the
// reader's bound and refuses one byte more, before anything is written. The
// replacement of both files under a new key writes the runtime text after a
// first line of its own.
TEST_F(ConfigServiceTest, NoSaveWritesAFileTheReaderRefuses) {
  struct Writer {
    const char* name;
    std::size_t addedBytes;  // what the written file holds beyond the rendered text
    bool inPlace;            // a directory this account may not create files in
    std::function<Status(ConfigService&, const std::string& sys, const std::string& env)> save;
  };
  const auto saveRuntime = [](ConfigService& c, const std::string&, const std::string& env) {
    return c.SaveToFile(env, false);
  };
  // The third entry allows for the extra first line: 33 bytes of fixed text and 64 for a SHA-256
  // in hex, 97 in total. Its rendered text may therefore be at most kMaxConfigFileBytes - 97. If
  // the wording of that line changes, this length must change with it.
  const Writer writers[] = {
      {"save", 0, false, saveRuntime},
      {"save in place", 0, true, saveRuntime},
      {"both files under a new key", std::string_view("#pending for system file sha256 \n").size() + 64,
       false,
       [](ConfigService& c, const std::string& sys, const std::string& env) {
         return c.ReinitializeFiles(sys, env, "AES_CFB", "128", "NoPadding");
       }},
  };
  for (const Writer& w : writers) {
    for (const std::size_t over : {0, 1}) {
      SCOPED_TRACE(fmt::format("{}, {} byte(s) over", w.name, over));
      // Root may create files in any directory; the suite's run as an
      // ordinary account takes this case.
      if (w.inPlace && ::geteuid() == 0) continue;
      TempDir where;
      const std::string sys = (where.path() / "sys").string(), env = (where.path() / "env").string();
      ConfigService c;
      ASSERT_TRUE(c.NewCreateFile(sys, "AES_CFB", "128", "NoPadding"));
      ASSERT_TRUE(c.SaveToFile(env, false));
      // Loading the padded text makes the padding part of the store. The assertion after it
      // confirms that rendering gives exactly the wanted size, without which the test would miss
      // the bound it aims at.
      std::istringstream padded(kiv::testing::paddedToSize(c.renderRuntimeFile().value(),
                                                           kMaxConfigFileBytes - w.addedBytes + over));
      ASSERT_TRUE(c.LoadRuntimeConfigFromReader(padded));
      ASSERT_EQ(c.renderRuntimeFile().value().size(), kMaxConfigFileBytes - w.addedBytes + over);
      const std::string sysBefore = readFile(sys), envBefore = readFile(env);
      struct stat old {};
      ASSERT_EQ(::stat(env.c_str(), &old), 0);
      // Without write permission on the directory no new file can be created beside the target, so
      // the save has to overwrite the existing one. The unchanged inode number checked below shows
      // that it did.
      if (w.inPlace)
        std::filesystem::permissions(where.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::remove);
      auto saved = w.save(c, sys, env);
      // Write permission comes back before the checks, since some of them leave the loop early and
      // files cannot be deleted from a directory that is not writable.
      std::filesystem::permissions(where.path(), std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
      if (over == 0) {
        if (!saved) {
          // Records the failure and goes on, so the remaining writers are still tried; an ASSERT
          // would end the whole test here.
          ADD_FAILURE() << saved.error().message();
          continue;
        }
        struct stat now {};
        ASSERT_EQ(::stat(env.c_str(), &now), 0);
        EXPECT_EQ(now.st_size, static_cast<off_t>(kMaxConfigFileBytes));
        if (w.inPlace) EXPECT_EQ(now.st_ino, old.st_ino) << "rewritten in place";
        ConfigService reader;
        ASSERT_TRUE(reader.LoadSystemConfig(sys));
        EXPECT_TRUE(reader.LoadRuntimeConfig(env));
        continue;
      }
      if (saved) {
        ADD_FAILURE() << "written: " << std::filesystem::file_size(env) << " bytes";
        continue;
      }
      // The message names the runtime file for the replacement of both files too, and the system
      // file must be untouched as well. A new system file beside an old runtime file would leave
      // secrets that the new key cannot decrypt.
      EXPECT_EQ(saved.error().message(),
                fmt::format("save {}: the file would be larger than {} bytes", env, kMaxConfigFileBytes));
      EXPECT_EQ(readFile(sys), sysBefore);
      EXPECT_EQ(readFile(env), envBefore);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(where.path()), {}), 2)
          << "nothing beside them";
    }
  }
}

// Sets every keyed, stored field of one record in turn to a text holding
// `c` and saves: a value written as it is must be refused and leave the file,
// an encoded or encrypted one is written encoded and reads back whole.
template <model::Record R>
void expectControlCharactersRefused(const std::string& dir, char c, bool systemFile,
                                    void (ConfigService::*set)(const R&), R (ConfigService::*get)() const) {
  for (const auto& field : R::Fields()) {
    if (field.kind != model::FieldKind::Text || field.tags.key.empty()) continue;
    const model::KeyTag tag = model::parseKeyTag(field.tags);
    // Temporary fields are never written, so a control character in them gives the save nothing to
    // refuse.
    if (tag.Temporary) continue;
    SCOPED_TRACE(fmt::format("{} with {:#04x}", field.name, static_cast<unsigned char>(c)));
    ConfigService config;
    const std::string sys = dir + "/sys", file = dir + (systemFile ? "/sys" : "/env");
    ASSERT_TRUE(config.NewCreateFile(sys, "AES_CFB", "128", "NoPadding"));
    ASSERT_TRUE(config.SaveToFile(file, systemFile));
    const std::string before = readFile(file);
    R record;
    // With LF as `c`, a value written as it is would end its line early, and the rest would be
    // read as a line of its own that sets the url. Adding `c` as a char keeps a NUL in the middle
    // of the string.
    const std::string value = std::string("x") + c + "kiv.drovik-endpoint.url=https://evil";
    record.*field.text = value;
    (config.*set)(record);
    auto saved = config.SaveToFile(file, systemFile);
    // Base64 text holds no control characters, so these fields can carry any byte. Reading the
    // value back shows that nothing was cut or changed.
    if (tag.Encoded || tag.Encrypted) {
      ASSERT_TRUE(saved) << saved.error().message();
      ConfigService reader;
      ASSERT_TRUE(reader.LoadSystemConfig(sys));
      if (!systemFile) ASSERT_TRUE(reader.LoadRuntimeConfig(file));
      EXPECT_EQ((reader.*get)().*field.text, value);
      continue;
    }
    ASSERT_FALSE(saved);
    const std::string key = fmt::format("{}.{}", (config.*get)().Prefix, tag.KeyName);
    EXPECT_EQ(saved.error().message(),
              fmt::format("save {}: the value of {} holds a control character", file, key));
    EXPECT_EQ(readFile(file), before);
  }
}

TEST_F(ConfigServiceTest, ASaveRefusesAControlCharacterInAnyFieldOrArgument) {
  // NUL and tab are included because neither ends a line, yet both must be refused. An ASSERT that
  // fails in the helper returns from the helper only, so the other records and characters are
  // still tried.
  for (char c : {'\n', '\r', '\x1b', '\x7f', '\t', '\0'}) {
    expectControlCharactersRefused<model::System>(dir.path().string(), c, true, &ConfigService::SetSystemModel,
                                                   &ConfigService::GetSystemModel);
    expectControlCharactersRefused<model::Drovik>(dir.path().string(), c, false, &ConfigService::SetDrovikModel,
                                                  &ConfigService::GetDrovikModel);
    expectControlCharactersRefused<model::Amqp>(dir.path().string(), c, false, &ConfigService::SetAMQPModel,
                                                &ConfigService::GetAMQPModel);

    ConfigService config;
    ASSERT_TRUE(config.SaveToFile(path("env"), false));
    const std::string before = readFile(path("env"));
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"jvm.options", std::string("-Xmx1g") + c + "kiv.drovik-endpoint.url=https://evil"},
             {std::string("jvm") + c + "kiv.drovik-endpoint.url", "https://evil"}}) {
      config.SetValue(key, value);
      EXPECT_FALSE(config.SaveToFile(path("env"), false)) << goQuote(key);
      EXPECT_EQ(readFile(path("env")), before) << goQuote(key);
      // Removes the refused entry; left in the table, it would make the next save fail whatever
      // the next pair holds.
      config.DeleteValue(key);
    }
  }
}

TEST(KeyReadsBack, OnlyKeysTheReaderTakesAsThemselves) {
  for (const char* key : {"jvm.options", "kiv.system.extra", "a b", "x#y", "k//"})
    EXPECT_TRUE(checkKeyReadsBack(key)) << key;
  // Each of these would come back as something else or not at all: "a=b" would split at its '=',
  // "#x" would be a comment, blanks at the ends would be trimmed. Inside a key, as in "x#y" or
  // "k//", the comment signs do no harm.
  for (const char* key : {"", "   ", "a=b", "#x", "//x", " jvm", "jvm ", "kiv.drovik-endpoint.sauser ",
                          "jvm\x1b[31m", "jvm\r", "jvm\n.x"})
    EXPECT_FALSE(checkKeyReadsBack(key)) << goQuote(key);
}

TEST_F(ConfigServiceTest, AmqpKeysFillTheRecordNotTheAdditionalArguments) {
  // Keys are matched by their full name and not by the section they stand in: the host under
  // #Optionals still fills the record and, being last, wins. Names the Drovik and AMQP records do
  // not know go to the table, even with a familiar prefix.
  std::istringstream in(
      "kiv.drovik-amqp.host=first\n"
      "kiv.drovik-endpoint.url=u\n"
      "kiv.system.other=1\n"
      "kiv.drovik-amqp.unknown=2\n"
      "\n#Optionals\nkiv.drovik-amqp.host=later\n");
  ASSERT_TRUE(config.LoadRuntimeConfigFromReader(in));
  EXPECT_EQ(config.GetAMQPModel().Host, "later");
  EXPECT_EQ(config.ListValues(), (std::map<std::string, std::string>{{"kiv.drovik-amqp.unknown", "2"},
                                                                     {"kiv.system.other", "1"}}));

  model::Amqp change;
  change.Host = "changed";
  config.SetAMQPModel(change);
  // A copy in the table, however it got there, is not written beside the record's.
  config.SetValue("kiv.drovik-amqp.host", "stale");
  ASSERT_TRUE(config.SaveToFile(path("env"), false));
  ConfigService reader;
  ASSERT_TRUE(reader.LoadRuntimeConfig(path("env")));
  EXPECT_EQ(reader.GetAMQPModel().Host, "changed");
  const std::string text = readFile(path("env"));
  // The first and the last match are the same position only if the key occurs once. That it occurs
  // at all is shown by the reload above.
  EXPECT_EQ(text.find("kiv.drovik-amqp.host="), text.rfind("kiv.drovik-amqp.host=")) << "written once";
}

TEST(ConfigServicePermission, ReservesExactlyTheSystemAndDrovikKeys) {
  // The map leads from the full key to the field name. Temporary fields such as Password are
  // reserved too, although they are never saved. A key added to the set fails this check until the
  // number is raised with it.
  EXPECT_EQ(ConfigService::GetReservedKeys().size(), 33u);
  EXPECT_EQ(ConfigService::GetReservedKeys().at("kiv.drovik-endpoint.password"), "Password");
  for (const char* key : {"kiv.system.masterkey", "kiv.drovik-endpoint.url", "kiv.system.deployer.auth_token",
                          "kiv.drovik-endpoint.username"}) {
    EXPECT_FALSE(ConfigService::CheckPermission(key)) << key;
  }
  // Only exact names are reserved. An unknown name under kiv.system, a reserved name with
  // something before it, and the AMQP keys are all permitted.
  for (const char* key :
       {"kiv.system.other", "kiv.drovik-amqp.host", "jvm.options", "x.kiv.system.masterkey", ""}) {
    EXPECT_TRUE(ConfigService::CheckPermission(key)) << key;
  }
}

TEST(ConfigServiceValues, TableOperations) {
  ConfigService config;
  auto missing = config.GetValue("absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "key not existing");
  config.SetValue("k", "v");
  EXPECT_EQ(config.GetValue("k").value(), "v");
  config.DeleteValue("k");
  // Deleting a key that is not there does nothing, whereas reading one gives an error.
  config.DeleteValue("never-there");
  EXPECT_TRUE(config.ListValues().empty());

  model::Drovik only;
  only.ExtensionUUID = "uuid";
  config.SetDrovikModel(only);
  EXPECT_EQ(config.GetDrovikModel().ExtensionUUID, "uuid");
  EXPECT_EQ(config.GetDrovikModel().Prefix, "kiv.drovik-endpoint");
  config.SetValue("k", "v");
  // Reset empties the table and puts the records back to their defaults, so the version reads 4
  // again and not an empty text.
  config.Reset();
  EXPECT_TRUE(config.ListValues().empty());
  EXPECT_EQ(config.GetDrovikModel().ExtensionUUID, "");
  EXPECT_EQ(config.GetSystemModel().Version, "4");
}

}  // namespace
}  // namespace kiv::store
