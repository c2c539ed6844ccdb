/*
 * Checks the AES service and the Base64 helpers against fixed ciphertexts, expected lengths and
 * refusals. A service is made for a mode and a padding, gets its key through SetMasterKey or
 * NewMasterKey, and then encrypts and decrypts whole strings. The IV is fixed, so the same key and
 * text give the same ciphertext, and the tests can compare bytes. Auth tokens build on the same
 * parts: random bytes, encrypted where the key allows it, then Base64.
 */
#include <gtest/gtest.h>

#include "store/aes_service.hpp"
#include "util/base64.hpp"

namespace kiv::store {
namespace {

// Turns two digits at a time into a byte, so "29ca" becomes 0x29 0xca. An odd digit at the end is
// dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

const std::string kKey16 = fromHex("000102030405060708090a0b0c0d0e0f");
const std::string kKey32 = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

AesService withKey(std::string_view mode, PaddingMode padding, const std::string& key) {
  AesService aes = NewAesService(mode, padding);
  aes.SetMasterKey(key);
  return aes;
}

// Expected ciphertexts from an independent implementation (the openssl
// command line) with the fixed IV "cFFuVHpoVWtvWWRM".
TEST(AesService, MatchesAnIndependentImplementation) {
  struct Case {
    std::string mode;
    PaddingMode padding;
    std::string key;
    std::string plain;
    std::string cipherHex;
  };
  // The same 21 bytes stay 21 in CFB without padding and grow to two blocks, 32 bytes, in CBC with
  // padding 1.
  const std::vector<Case> cases = {
      {"AES_CFB", 0, kKey16, "kiv-master-key-check!", "25ad81fdb472b4501b9201713a705d0c350eb69a8f"},
      {"AES_CBC", 1, kKey16, "kiv-master-key-check!",
       "6f2a76e7c979882009030d85f5add6f0dcc830f0464842f8b1f4912ffc6be284"},
      {"AES_CFB", 0, kKey32, "secret", "29ca0b1207ae"},
  };
  for (const auto& c : cases) {
    auto aes = withKey(c.mode, c.padding, c.key);
    auto encrypted = aes.Encrypt(c.plain);
    ASSERT_TRUE(encrypted) << c.mode;
    EXPECT_EQ(*encrypted, fromHex(c.cipherHex)) << c.mode;
    EXPECT_EQ(aes.Decrypt(*encrypted).value(), c.plain) << c.mode;
  }
}

TEST(AesService, RoundTripsAndLengthsInBothModesAndPaddings) {
  struct Case {
    std::string mode;
    PaddingMode padding;
    std::size_t plainLength;
    std::size_t cipherLength;
  };
  // Paddings 1 and 2 always add between 1 and 16 bytes: 0 becomes 16, 21 becomes 32, and a full
  // block of 16 also becomes 32. The names "aes_cbc" and "" behave like CFB, which shows that the
  // mode name is case-sensitive: real CBC refuses 21 bytes without padding.
  const std::vector<Case> cases = {
      {"AES_CFB", 0, 0, 0},  {"AES_CFB", 0, 1, 1},   {"AES_CFB", 0, 21, 21}, {"AES_CFB", 0, 33, 33},
      {"AES_CFB", 1, 0, 16}, {"AES_CFB", 1, 16, 32}, {"AES_CFB", 2, 21, 32}, {"AES_CBC", 0, 32, 32},
      {"AES_CBC", 1, 0, 16}, {"AES_CBC", 1, 16, 32}, {"AES_CBC", 2, 21, 32}, {"aes_cbc", 0, 21, 21},
      {"", 0, 5, 5},
  };
  // Key lengths of 16, 24 and 32 bytes, the three that AES knows.
  for (const auto& key : {kKey16, fromHex("000102030405060708090a0b0c0d0e0f1011121314151617"), kKey32}) {
    for (const auto& c : cases) {
      std::string plain(c.plainLength, 'x');
      for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 26);
      auto aes = withKey(c.mode, c.padding, key);
      auto encrypted = aes.Encrypt(plain);
      ASSERT_TRUE(encrypted) << c.mode << " " << c.padding << " " << c.plainLength;
      EXPECT_EQ(encrypted->size(), c.cipherLength) << c.mode << " " << c.padding << " " << c.plainLength;
      // Also holds for padding 2, so its filler bytes are not random here.
      EXPECT_EQ(aes.Encrypt(plain).value(), *encrypted) << "deterministic";
      EXPECT_EQ(aes.Decrypt(*encrypted).value(), plain) << c.mode << " " << c.padding << " " << c.plainLength;
    }
  }
}

TEST(AesService, PaddingTrimsEveryTrailingZeroByte) {
  auto aes = withKey("AES_CFB", 1, kKey16);
  // The length is given because the literal would otherwise end at its first NUL. The two zero
  // bytes belong to the text, but cannot be told from padding and are lost on decryption.
  std::string plain("ab\0\0", 4);
  EXPECT_EQ(aes.Decrypt(aes.Encrypt(plain).value()).value(), "ab");
  EXPECT_EQ(zeroPad(std::string(16, 'x'), 16).size(), 32u);
  EXPECT_EQ(zeroTrim(std::string("\0\0", 2)), "");
}

TEST(AesService, Refusals) {
  auto cbc = withKey("AES_CBC", 0, kKey16);
  EXPECT_FALSE(cbc.Encrypt(std::string(21, 'x'))) << "CBC without padding needs whole blocks";
  EXPECT_FALSE(withKey("AES_CBC", 1, kKey16).Decrypt(std::string(21, 'x')))
      << "CBC ciphertext must be whole blocks";

  // SetMasterKey takes a key of any length. A wrong one shows up later, as an error from Encrypt
  // or Decrypt that names the size.
  for (std::size_t size : {0u, 20u, 33u}) {
    auto aes = withKey("AES_CFB", 0, std::string(size, 'k'));
    auto encrypted = aes.Encrypt("text");
    ASSERT_FALSE(encrypted) << size;
    EXPECT_NE(encrypted.error().message().find("invalid key size " + std::to_string(size)),
              std::string::npos);
    EXPECT_FALSE(aes.Decrypt("text")) << size;
  }
}

TEST(AesService, KeysAndAuthTokens) {
  AesService aes = NewDefaultAesService();
  ASSERT_TRUE(aes.NewMasterKey(32));
  EXPECT_EQ(aes.GetMasterKey().size(), 32u);
  auto before = aes.GetMasterKey();
  ASSERT_TRUE(aes.NewMasterKey(32));
  EXPECT_NE(aes.GetMasterKey(), before);

  // 44 characters are the Base64 form of 32 bytes.
  EXPECT_EQ(aes.GenAuthToken().size(), 44u);
  EXPECT_NE(aes.GenAuthToken(), aes.GenAuthToken());
  // With padding 1 the 32 random bytes gain a whole block and encrypt to 48, which is 64
  // characters in Base64.
  EXPECT_EQ(withKey("AES_CFB", 1, kKey16).GenAuthToken().size(), 64u);
  EXPECT_EQ(withKey("AES_CFB", 0, "short").GenAuthToken().size(), 44u) << "falls back to the random bytes";

  EXPECT_EQ(PaddingMap().at("ISO10126Padding"), 2);
  EXPECT_EQ(paddingModeOf("pkcs5padding"), 0);
}

TEST(Base64, DecodesWhatItEncodesAndKeepsWhatDecodedBeforeAFault) {
  // Lengths 0 to 4 cover each way a Base64 group can end: two padding signs after one byte, one
  // after two, none after three.
  for (const std::string& text :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto decoded = base64Decode(base64Encode(text));
    EXPECT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.data, text);
  }
  EXPECT_EQ(base64Encode("pQnTzhUkoYdL"), "cFFuVHpoVWtvWWRM");
  // The first group decodes to "abc" and the second is invalid. The data from before the fault is
  // kept, so a caller has to look at `ok` and not at whether there is data.
  auto broken = base64Decode("YWJj!!!!");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.data, "abc");
  // Three characters without the closing padding sign are an incomplete group.
  EXPECT_FALSE(base64Decode("YWJ").ok);
}

}  // namespace
}  // namespace kiv::store
