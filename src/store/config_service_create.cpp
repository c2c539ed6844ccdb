// The members that give the store a fresh master key and write its files.
#include "store/config_service.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "store/key_change.hpp"
#include "store/kv_format.hpp"
#include "store/master_key.hpp"

namespace kiv::store {

Status ConfigService::NewCreateFile(const std::string& filePath, const std::string& cipher,
                                    const std::string& blockSize, const std::string& padding) {
  return createSystemFile(filePath, nullptr, cipher, blockSize, padding);
}

Status ConfigService::ReinitializeFiles(const std::string& systemPath, const std::string& runtimePath,
                                        const std::string& cipher, const std::string& blockSize,
                                        const std::string& padding) {
  return createSystemFile(systemPath, &runtimePath, cipher, blockSize, padding);
}

Status ConfigService::createSystemFile(const std::string& filePath, const std::string* runtimePath,
                                       const std::string& cipher, const std::string& blockSize,
                                       const std::string& padding) {
  auto key = newRandomKey(masterKeySizeFor(blockSize));
  if (!key) return fail(key.error());
  AesService aes = NewAesService(cipher, paddingModeOf(padding));
  aes.SetMasterKey(*key);
  auto token = aes.Encrypt(kCheckPhrase);
  if (!token) return fail(token.error());
  std::string authToken = aes.GenAuthToken();

  // The store moves to the new key only once the system file holds it: the
  // runtime file is saved under the store's key after the command.
  const AesService previousAes = aesService_;
  const model::System previousSystem = systemModel_;
  auto restore = [&] {
    aesService_ = previousAes;
    systemModel_ = previousSystem;
  };
  aesService_ = aes;
  model::System fresh;
  fresh.Prefix = kSystemPrefix;
  fresh.Version = kRunningVersion;
  fresh.MasterKey = *key;
  fresh.Token = *token;
  fresh.Cipher = cipher;
  fresh.BlockSize = blockSize;
  fresh.Padding = padding;
  fresh.AuthToken = authToken;
  SetSystemModel(fresh);
  if (runtimePath == nullptr) {
    if (auto saved = SaveToFile(filePath, true); !saved) {
      restore();
      return saved;
    }
    return {};
  }

  // The runtime file's secrets move to the new key in the same step (see
  // key_change.hpp), so that no moment leaves them under a key no file holds.
  auto systemText = renderSystemFile();
  auto runtimeText = renderRuntimeFile();
  if (!systemText || !runtimeText) {
    restore();
    return fail(systemText ? fmt::format("save {}: {}", cleanPath(*runtimePath), runtimeText.error().message())
                           : fmt::format("save {}: {}", cleanPath(filePath), systemText.error().message()));
  }
  if (auto replaced = replaceBothFiles({onDisk(filePath), cleanPath(filePath), *systemText},
                                       {onDisk(*runtimePath), cleanPath(*runtimePath), *runtimeText});
      !replaced) {
    // Until the system file is replaced the old key stays in force.
    if (!std::filesystem::exists(pendingRuntimePath(onDisk(*runtimePath)))) restore();
    return replaced;
  }
  return {};
}

Status ConfigService::NewCreateFileWithDefaultCipher(const std::string& filePath) {
  return NewCreateFile(filePath, "AES_CFB", "128", "NoPadding");
}

}  // namespace kiv::store
