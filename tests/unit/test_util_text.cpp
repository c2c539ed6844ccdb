/*
 * Pins down the small text helpers with tables of inputs and results. The common rule is that text
 * is a run of bytes: ASCII letters alone have a case, bytes above 0x7F are left as they are, and a
 * NUL is ordinary content. For that reason the rows with a NUL use std::string literals, which
 * keep their full length. The JSON lookup and the hash are checked in the same way, with the edge
 * cases next to the plain ones.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string_view>

#include "util/json_member.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace kiv {
namespace {
using namespace std::string_literals;

TEST(EqualsIgnoreCase, OnlyAsciiLettersFoldAndEveryByteCounts) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // "@" is 0x40 and "`" is 0x60, so they differ in just the bit that separates "A" from "a".
  // Folding without first checking for a letter would make them equal.
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"token", "tokens", false},
      {"tokens", "token", false},
      {"", "a", false},
      // Neighbours of the letters that a "| 0x20" fold would merge.
      {"@", "`", false},
      {"[", "{", false},
      {"Z", "z", true},
      // Latin-1 and UTF-8 letters are bytes that must match exactly.
      {"\xC4", "\xE4", false},
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC3\x84", "\xC3\x84", true},
      // A NUL does not end the comparison.
      {"a\0b"s, "a\0c"s, false},
      {"a\0B"s, "A\0b"s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal)
        << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
  }
  EXPECT_EQ(toLowerAscii("MiXeD-\xC3\x84@[Z"), "mixed-\xC3\x84@[z");
  std::string upper;
  for (char c : "mIxEd-\xC3\xA4`{z"s) upper += toUpperAscii(c);
  EXPECT_EQ(upper, "MIXED-\xC3\xA4`{Z");
}

// Each caller trims its own set, some a different one at each end (a header
// line keeps a leading line break); a byte outside the set stops the trim.
TEST(Trim, EachEndStopsAtTheFirstByteOutsideItsSet) {
  struct Case {
    std::string text, leading, trailing, expected;
  };
  // In the row with "\r\n value", the leading set lacks "\r", so the front stays untouched while
  // the end loses its blanks and line break. The bytes 0x85 and 0xA0 count as space in Latin-1 but
  // are not in kAsciiSpace, so they stop the trim.
  const Case cases[] = {
      {" \t\n\v\f\rkey \r\n", std::string(kAsciiSpace), std::string(kAsciiSpace), "key"},
      {" \t\n\v\f\r", std::string(kAsciiSpace), std::string(kAsciiSpace), ""},
      {"", " ", " ", ""},
      {"a b", " ", " ", "a b"},
      {"  a\0 "s, " ", " ", "a\0"s},
      {"\x85 a \xA0", std::string(kAsciiSpace), std::string(kAsciiSpace), "\x85 a \xA0"},
      {"\r\n value \t\r\n", " \t", " \t\r\n", "\r\n value"},
      {" \t", " \t", " \t\r\n", ""},
      {" x", " ", "", "x"},
      {"x ", "", " ", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text, c.leading, c.trailing), c.expected) << ::testing::PrintToString(c.text);
    // The form with one set uses it at both ends, so it can be compared only where the row has
    // equal sets.
    if (c.leading == c.trailing) EXPECT_EQ(trim(c.text, c.leading), c.expected);
  }
  EXPECT_EQ(trim(" \v key\f "), "key");
}

TEST(JsonMember, LastMatchInAnyCaseNullAsAbsent) {
  const auto object = nlohmann::json::parse(R"({"Id": "value", "none": null})");
  ASSERT_NE(jsonMember(object, "iD"), nullptr);
  EXPECT_EQ(*jsonMember(object, "iD"), "value");
  EXPECT_EQ(jsonMember(object, "none"), nullptr);
  EXPECT_EQ(jsonMember(object, "missing"), nullptr);
  // A lookup in an array or a plain string finds nothing, even when the text itself equals the
  // name.
  EXPECT_EQ(jsonMember(nlohmann::json::parse(R"(["id"])"), "id"), nullptr);
  EXPECT_EQ(jsonMember(nlohmann::json("id"), "id"), nullptr);

  // ordered_json keeps the members in document order, so both spellings are present and the later
  // one, with the value 3, wins.
  const auto ordered = nlohmann::ordered_json::parse(R"({"NAME": 1, "other": 2, "name": 3})");
  ASSERT_NE(jsonMember(ordered, "Name"), nullptr);
  EXPECT_EQ(*jsonMember(ordered, "Name"), 3);
}

TEST(Sha256Hex, KnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The digest covers the three bytes with the NUL among them; stopping at the NUL would give the
  // digest of "a".
  EXPECT_EQ(sha256Hex("a\0b"s), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  const std::string fingerprint = sha256Hex("abc", ":");
  // 32 bytes give two digits each with a separator between neighbours: 32 * 3 - 1 = 95 characters.
  EXPECT_EQ(fingerprint.size(), 32 * 3 - 1);
  EXPECT_TRUE(fingerprint.starts_with("ba:78:16:bf:")) << fingerprint;
  EXPECT_TRUE(fingerprint.ends_with(":15:ad")) << fingerprint;
}

}  // namespace
}  // namespace kiv
