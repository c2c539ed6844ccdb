/*
 * Picks a master key's size, and tests a given key by decrypting its check token with a throwaway
 * cipher object.
 */
#include "store/master_key.hpp"

namespace kiv::store {

static_assert(kCheckPhrase.size() == 21);

std::size_t masterKeySizeFor(std::string_view blockSize) { return blockSize == "128" ? 16 : 32; }

Status CheckingMasterKey(const std::string& masterKey, const std::string& token, std::string_view cipher,
                         PaddingMode padding) {
  AesService aes = NewAesService(cipher, padding);
  aes.SetMasterKey(masterKey);
  auto phrase = aes.Decrypt(token);
  if (!phrase) return fail(phrase.error());
  // Decrypting without an error does not prove the key; only the exact phrase does.
  if (*phrase != kCheckPhrase) return fail(errMasterKeyNotMatchToken);
  return {};
}

}  // namespace kiv::store
