/*
 * Checks the two-column table printer and the record printing built on it. The first test compares
 * complete layouts from explicit values and labels; the others print filled records to a string
 * stream and pick the labels out of the rows. They cover which fields appear, their order, the
 * escaping of control characters and the result when the stream fails.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "model/print.hpp"
#include "model/records.hpp"

namespace kiv::model {
namespace {

struct TableCase {
  std::string name;
  std::string title;
  std::map<std::string, std::string> kvs;
  // Gives the order of the rows and which entries are shown; the map alone would sort them.
  std::vector<std::string> keys;
  std::string expected;
};

TEST(PrintKVWithFormat, RendersTheExactLayout) {
  // The layouts agree with e = (label width + value width + 5 - title length) / 2, rounded toward
  // zero. For "key" and "value" under "T" that is (3 + 5 + 5 - 1) / 2 = 6 spaces on each side of
  // the title. Below zero the title gets one space and each border half the title's length in
  // dashes: 10 characters give 5.
  const std::vector<TableCase> cases = {
      {"one row, e = 0",
       "Arguments",
       {{"a", "bc"}},
       {"a"},
       "Arguments\n"
       "+---+----+\n"
       "| a | bc |\n"
       "+---+----+\n"},
      {"empty table, e = -2",
       "Arguments",
       {},
       {},
       " Arguments \n"
       "+----+----+\n"
       "+----+----+\n"},
      {"wide rows give a margin",
       "T",
       {{"key", "value"}, {"k", ""}},
       {"k", "key"},
       "      T      \n"
       "+-----+-------+\n"
       "|   k |       |\n"
       "| key | value |\n"
       "+-----+-------+\n"},
      {"e = -1 / 2 truncates to 0",
       "12345678",
       {{"a", "b"}},
       {"a"},
       "12345678\n"
       "+---+---+\n"
       "| a | b |\n"
       "+---+---+\n"},
      {"e = -3 / 2 = -1: borders follow the title",
       "1234567890",
       {{"a", "b"}},
       {"a"},
       " 1234567890 \n"
       "+-----+-----+\n"
       "| a | b |\n"
       "+-----+-----+\n"},
      {"control characters show as escapes, widths as shown",
       "Arguments",
       {{"a\x1b[2J", "red\x1b[31mRED\r"}, {"q", "say \"hi\" C:\\ \xc3\xa4\x7f"}},
       {"a\x1b[2J", "q"},
       "           Arguments           \n"
       "+----------+---------------------+\n"
       "| a\\x1b[2J | red\\x1b[31mRED\\r    |\n"
       "|        q | say \"hi\" C:\\ \xc3\xa4\\x7f  |\n"
       "+----------+---------------------+\n"},
      {"labels missing from kvs give no row",
       "Arguments",
       {{"a", "bc"}},
       {"zz", "a"},
       "Arguments\n"
       "+---+----+\n"
       "| a | bc |\n"
       "+---+----+\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintKVWithFormat(c.title, c.kvs, c.keys), c.expected) << c.name;
  }
}

// Gives each text field a value made from its own name, such as "URL-v", so a printed row shows
// which field it came from.
Drovik filledDrovik() {
  Drovik d;
  d.Prefix = "kiv.drovik-endpoint";
  for (const auto& field : Drovik::Fields()) {
    // The base entry is not of kind Text, which is why the prefix is set by hand above.
    if (field.kind == FieldKind::Text) d.*field.text = std::string(field.name) + "-v";
  }
  return d;
}

std::vector<std::string> rowLabels(const std::string& table) {
  std::vector<std::string> labels;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    // Skips the title and the borders, as only data rows start with a bar and a space.
    if (!line.starts_with("| ")) continue;
    auto end = line.find(" | ");
    auto label = line.substr(2, end - 2);
    // Labels are right-aligned, so the leading padding is removed: "  Username" becomes
    // "Username".
    labels.push_back(label.substr(label.find_first_not_of(' ')));
  }
  return labels;
}

TEST(PrintModel, ShowsKeyedNonTemporaryFieldsInDeclarationOrder) {
  std::ostringstream out;
  ASSERT_TRUE(filledDrovik().Print("", out));
  auto labels = rowLabels(out.str());
  // The record has 25 keyed fields, and the two temporary ones, Username and Password, are not
  // printed.
  ASSERT_EQ(labels.size(), 23u);
  EXPECT_EQ(labels.front(), "Drovik URL");
  EXPECT_EQ(labels[1], "Drovik Finger Prints");
  EXPECT_EQ(labels[2], "Lumtra Service Account");
  EXPECT_EQ(labels.back(), "Lumtra extension UUID");
  // The indent of the first line equals the title's offset in the whole output only if the title
  // stands on that first line.
  EXPECT_EQ(out.str().substr(0, out.str().find('\n')).find_first_not_of(' '),
            out.str().find("Drovik Setting for Lumtra"));
  for (const char* hidden : {"Username", "Password"}) {
    EXPECT_EQ(std::count(labels.begin(), labels.end(), hidden), 0) << hidden;
  }
}

// The list is one string, and a field is hidden when its key occurs anywhere in it. Three entries
// hide four rows here, because the key of "Drovik Finger Prints" is contained in a longer one, so
// 23 - 4 = 19 remain.
TEST(PrintModel, IgnoreListIsASubstringTest) {
  std::ostringstream out;
  ASSERT_TRUE(filledDrovik().Print("sapass, amqp-xpass, amqp-fingerprints_sha_256", out));
  auto labels = rowLabels(out.str());
  for (const char* hidden :
       {"Lumtra Service Password", "AMQP Password", "AMQP Finger Prints", "Drovik Finger Prints"}) {
    EXPECT_EQ(std::count(labels.begin(), labels.end(), hidden), 0) << hidden;
  }
  EXPECT_EQ(labels.size(), 19u);
}

// Naming fields selects them even when they are temporary, unlike Print. The title's indent is (10
// + 10 + 5 - 18) / 2 = 3.
TEST(PrintModel, ByFieldsKeepsTemporaryFields) {
  std::ostringstream out;
  ASSERT_TRUE(filledDrovik().PrintByFields("url username password", out));
  EXPECT_EQ(out.str(),
            "   Drovik Information   \n"
            "+------------+------------+\n"
            "| Drovik URL | URL-v      |\n"
            "|   Username | Username-v |\n"
            "|   Password | Password-v |\n"
            "+------------+------------+\n");
}

TEST(PrintModel, CertificateNeverShowsTheParsedCertificate) {
  CertificateInfo cert;
  cert.CommonName = "host";
  std::ostringstream out;
  ASSERT_TRUE(cert.Print("", out));
  EXPECT_EQ(out.str().find("x509"), std::string::npos);
  // Only CommonName is set, yet nine rows appear, so empty values keep their row.
  EXPECT_EQ(rowLabels(out.str()).size(), 9u);
}

// Quotes and single backslashes must stay as they are; only control characters turn into escapes,
// such as \a for the bell.
TEST(PrintModel, CertificateSubjectsKeepPrintableTextAndEscapeControls) {
  CertificateInfo cert;
  cert.CommonName = "Evil \"Corp\" \\ host\x1b]0;owned\x07";
  std::ostringstream out;
  ASSERT_TRUE(cert.Print("", out));
  EXPECT_NE(out.str().find("| Evil \"Corp\" \\ host\\x1b]0;owned\\a |"), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

TEST(PrintModel, ReportsAFailedWrite) {
  std::ostringstream out;
  // With badbit set beforehand every write fails, and Print has to report that through its result,
  // since the stream throws nothing by default.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(filledDrovik().Print("", out));
}

}  // namespace
}  // namespace kiv::model
