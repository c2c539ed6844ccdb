#pragma once

#include <string>
#include <string_view>

#include "store/aes_service.hpp"
#include "util/error.hpp"

namespace kiv::store {

inline const Error errMasterKeyNotMatchToken{"primary key not matched"};

// The 21-character phrase whose ciphertext under the master key is the check token.
inline constexpr std::string_view kCheckPhrase = "kiv-master-key-check!";

// Fails with errMasterKeyNotMatchToken when `token` does not decrypt to the
// check phrase under this key, cipher and padding, or with the cipher's error.
Status CheckingMasterKey(const std::string& masterKey, const std::string& token, std::string_view cipher,
                         PaddingMode padding);

// 16 bytes for block size "128", 32 for any other text.
std::size_t masterKeySizeFor(std::string_view blockSize);

}  // namespace kiv::store
