/*
 * Encrypts and decrypts byte strings with AES through OpenSSL's EVP interface. Both directions
 * share one routine that picks the cipher from the mode and the key length and turns OpenSSL's own
 * padding off; zero padding, when chosen, is added before encryption and trimmed after decryption.
 * The key starts out empty, and an empty key is refused, so a key must be set or generated before
 * either direction works.
 */
#include "store/aes_service.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>

#include "util/base64.hpp"
#include "util/errno_error.hpp"

namespace kiv::store {
namespace {
// The fixed initialisation vector: the Base64 text of "pQnTzhUkoYdL", 16 bytes.
const std::string& salt() {
  // Twelve input bytes encode to exactly 16 characters with no "=" at the end, which is the one
  // block that CBC and CFB need. The static string also keeps the pointer taken in run() valid.
  static const std::string iv = base64Encode("pQnTzhUkoYdL");
  return iv;
}

constexpr std::size_t kBlock = 16;

std::string opensslError(std::string_view what) {
  // Takes the oldest queued error and drops the rest, so that a later failure does not report a
  // leftover of this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return fmt::format("{}: {}", what, buffer);
}

// The length is in bytes: 16, 24 and 32 select AES-128, AES-192 and AES-256. Other lengths fail,
// including the 0 of a key that was never set.
Result<const EVP_CIPHER*> cipherFor(AesMode mode, std::size_t keyLength) {
  switch (keyLength) {
    case 16:
      return mode == AesMode::CBC ? EVP_aes_128_cbc() : EVP_aes_128_cfb128();
    case 24:
      return mode == AesMode::CBC ? EVP_aes_192_cbc() : EVP_aes_192_cfb128();
    case 32:
      return mode == AesMode::CBC ? EVP_aes_256_cbc() : EVP_aes_256_cfb128();
    default:
      return fail(fmt::format("crypto/aes: invalid key size {}", keyLength));
  }
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One pass of the mode over whole input; CBC gets whole blocks only.
Result<std::string> run(AesMode mode, const std::string& key, std::string_view input, bool encrypt) {
  auto cipher = cipherFor(mode, key.size());
  if (!cipher) return fail(cipher.error());
  // With padding off, CBC cannot finish a partial block: 20 bytes are refused here, while 32 or
  // none pass. CFB takes any length.
  if (mode == AesMode::CBC && input.size() % kBlock != 0) {
    return fail(fmt::format("crypto/cipher: input not full blocks ({} bytes)", input.size()));
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return fail(opensslError("aes: out of memory"));
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(salt().data());
  // EVP pads by default, which would add bytes when encrypting and expect them when decrypting.
  // Switched off, the output is as long as the input.
  if (EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, k, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return fail(opensslError("aes: cipher set-up failed"));
  }
  // One spare block leaves the room that EVP may ask for beyond the input; the resize below cuts
  // the string to the bytes really written.
  std::string out(input.size() + kBlock, '\0');
  int written = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + written, &tail) != 1) {
    return fail(opensslError("aes: cipher operation failed"));
  }
  out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(tail));
  return out;
}
}  // namespace

const std::map<std::string, PaddingMode, std::less<>>& PaddingMap() {
  // The transparent comparator std::less<> lets paddingModeOf search with a string_view without
  // building a string.
  static const std::map<std::string, PaddingMode, std::less<>> map{
      {"NoPadding", 0}, {"PKCS5Padding", 1}, {"ISO10126Padding", 2}};
  return map;
}

PaddingMode paddingModeOf(std::string_view name) {
  auto it = PaddingMap().find(name);
  return it == PaddingMap().end() ? 0 : it->second;
}

AesService NewAesService(std::string_view modeString, PaddingMode padding) {
  return AesService(modeString == "AES_CBC" ? AesMode::CBC : AesMode::CFB, padding);
}

AesService NewDefaultAesService() { return NewAesService("AES_CFB", 0); }

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
AesService::~AesService() { OPENSSL_cleanse(masterKey_.data(), masterKey_.size()); }

void AesService::SetMasterKey(std::string masterKey) {
  // The old key is wiped before the assignment, which may release its buffer with the bytes still
  // in it.
  OPENSSL_cleanse(masterKey_.data(), masterKey_.size());
  masterKey_ = std::move(masterKey);
}

Status AesService::NewMasterKey(std::size_t keySize) {
  // The new key is complete before the old one is touched, so a failing random source leaves the
  // object usable as it was.
  auto key = newRandomKey(keySize);
  if (!key) return fail(key.error());
  SetMasterKey(std::move(*key));
  return {};
}

Result<std::string> AesService::Encrypt(std::string_view text) const {
  // Text that already fills its blocks still grows by one: 16 bytes become 32 before encryption.
  if (padding_ != 0) return run(mode_, masterKey_, zeroPad(text, kBlock), true);
  return run(mode_, masterKey_, text, true);
}

Result<std::string> AesService::Decrypt(std::string_view cipherData) const {
  auto plain = run(mode_, masterKey_, cipherData, false);
  if (!plain || padding_ == 0) return plain;
  // The trim cannot tell padding from content, so zero bytes that ended the original text go as
  // well.
  return zeroTrim(std::move(*plain));
}

std::string AesService::GenAuthToken() const {
  // 32 bytes are two whole blocks, so CBC accepts them even without padding.
  auto random = newRandomKey(32);
  if (!random) return {};
  auto encrypted = Encrypt(*random);
  return base64Encode(encrypted ? *encrypted : *random);
}

Result<std::string> newRandomKey(std::size_t keySize) {
  std::string key(keySize, '\0');
  std::size_t filled = 0;
  while (filled < keySize) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `filled` until the key is complete. A size of 0 gives an empty key without a
    // call.
    ssize_t n = ::getrandom(key.data() + filled, keySize - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoError("failed to read from the secure random source"));
    filled += static_cast<std::size_t>(n);
  }
  return key;
}

std::string zeroPad(std::string_view data, std::size_t blockSize) {
  std::string out(data);
  // The remainder is 0 to blockSize - 1, so at least one byte is added: with blockSize 16, 20
  // bytes get 12 more and empty data gets 16. A blockSize of 0 would divide by zero.
  out.append(blockSize - data.size() % blockSize, '\0');
  return out;
}

std::string zeroTrim(std::string data) {
  auto last = data.find_last_not_of('\0');
  // Data that is empty or all zeros has no last non-zero byte and becomes empty.
  data.resize(last == std::string::npos ? 0 : last + 1);
  return data;
}

}  // namespace kiv::store
