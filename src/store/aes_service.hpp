#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::store {

enum class AesMode { CBC, CFB };

// 0 is no padding; 1 and 2 both mean zero-byte padding (the names are kept
// for the files that record them, not for the schemes they recall).
using PaddingMode = int;

const std::map<std::string, PaddingMode, std::less<>>& PaddingMap();
// The mode of a padding name; 0 for a name the map does not hold.
PaddingMode paddingModeOf(std::string_view name);

// AES-CFB128 or AES-CBC under a key held in the object, with one fixed
// initialisation vector. Deterministic by design: stored files depend on it.
// Byte strings travel in std::string; callers Base64-encode ciphertext.
class AesService {
 public:
  AesService(AesMode mode, PaddingMode padding) : mode_(mode), padding_(padding) {}
  ~AesService();
  AesService(const AesService&) = default;
  AesService& operator=(const AesService&) = default;

  AesMode mode() const { return mode_; }
  PaddingMode padding() const { return padding_; }

  void SetMasterKey(std::string masterKey);
  const std::string& GetMasterKey() const { return masterKey_; }
  // Replaces the key with keySize fresh random bytes; unchanged on failure.
  Status NewMasterKey(std::size_t keySize);

  Result<std::string> Encrypt(std::string_view text) const;
  Result<std::string> Decrypt(std::string_view cipherData) const;

  // Base64 of 32 random bytes encrypted under this cipher (the random bytes
  // themselves when encryption fails); empty when the random source fails.
  std::string GenAuthToken() const;

 private:
  AesMode mode_;
  PaddingMode padding_;
  std::string masterKey_;
};

// "AES_CBC" selects CBC; every other text selects CFB.
AesService NewAesService(std::string_view modeString, PaddingMode padding);
AesService NewDefaultAesService();

// keySize bytes from the system's secure random source.
Result<std::string> newRandomKey(std::size_t keySize);

// Appends 1 to blockSize zero bytes so the length is a whole number of blocks.
std::string zeroPad(std::string_view data, std::size_t blockSize);
// Drops every trailing zero byte.
std::string zeroTrim(std::string data);

}  // namespace kiv::store
