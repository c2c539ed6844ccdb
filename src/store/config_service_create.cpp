// The members that give the store a fresh master key and write its files.
#include "store/config_service.hpp"

#include "store/key_change.hpp"
#include "store/master_key.hpp"
#include "util/paths.hpp"

namespace kiv::store {

// The store moves to the new key only once the system file holds it: the
// runtime file is saved under the store's key after the command.
Status ConfigService::NewCreateFile(const std::string& filePath, const std::string& cipher,
                                    const std::string& blockSize, const std::string& padding) {
  auto previous = useNewKey(cipher, blockSize, padding);
  if (!previous) return fail(previous.error());
  if (auto saved = SaveToFile(filePath, true); !saved) {
    restoreKey(*previous);
    return saved;
  }
  return {};
}

// The runtime file's secrets move to the new key in the same step (see
// key_change.hpp), so that no moment leaves them under a key no file holds.
Status ConfigService::ReinitializeFiles(const std::string& systemPath, const std::string& runtimePath,
                                        const std::string& cipher, const std::string& blockSize,
                                        const std::string& padding) {
  auto previous = useNewKey(cipher, blockSize, padding);
  if (!previous) return fail(previous.error());
  auto texts = renderBothFiles(systemPath, runtimePath);
  if (!texts) {
    restoreKey(*previous);
    return fail(texts.error());
  }
  Replacement replaced =
      replaceBothFiles({paths::onDisk(systemPath), paths::cleanPath(systemPath), texts->system},
                       {paths::onDisk(runtimePath), paths::cleanPath(runtimePath), texts->runtime});
  // Until the system file is replaced the old key stays in force.
  if (replaced.reached == ReplacedFiles::None) restoreKey(*previous);
  return replaced.status;
}

Result<ConfigService::PreviousKey> ConfigService::useNewKey(const std::string& cipher,
                                                            const std::string& blockSize,
                                                            const std::string& padding) {
  auto key = newRandomKey(masterKeySizeFor(blockSize));
  if (!key) return fail(key.error());
  AesService aes = NewAesService(cipher, paddingModeOf(padding));
  aes.SetMasterKey(*key);
  auto token = aes.Encrypt(kCheckPhrase);
  if (!token) return fail(token.error());

  PreviousKey previous{aesService_, systemModel_};
  aesService_ = aes;
  model::System fresh;
  fresh.Prefix = kSystemPrefix;
  fresh.Version = model::kRunningVersion;
  fresh.MasterKey = *key;
  fresh.Token = *token;
  fresh.Cipher = cipher;
  fresh.BlockSize = blockSize;
  fresh.Padding = padding;
  fresh.AuthToken = aes.GenAuthToken();
  SetSystemModel(fresh);
  return previous;
}

void ConfigService::restoreKey(const PreviousKey& previous) {
  aesService_ = previous.aes;
  systemModel_ = previous.system;
}

Status ConfigService::NewCreateFileWithDefaultCipher(const std::string& filePath) {
  return NewCreateFile(filePath, "AES_CFB", "128", "NoPadding");
}

}  // namespace kiv::store
