#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>

#include "model/records.hpp"
#include "model/version.hpp"
#include "store/aes_service.hpp"
#include "util/error.hpp"

namespace kiv::store {

inline constexpr std::string_view kSystemPrefix = "kiv.system";
inline constexpr std::string_view kDrovikPrefix = "kiv.drovik-endpoint";
inline constexpr std::string_view kAmqpPrefix = "kiv.drovik-amqp";

inline const Error errKeyNotExisting{"key not existing"};

// The configuration store of the process: the cipher in force, the live
// records and the additional arguments, and the two configuration files.
// Paths are real locations ("/etc/KIVSystem"); the store resolves them.
class ConfigService {
 public:
  ConfigService();

  // Back to the state of a freshly started process.
  void Reset();

  Status LoadSystemConfig(const std::string& path);
  Status LoadSystemConfigFromReader(std::istream& reader);
  // Needs the system file read first, so that the cipher and key are in force.
  Status LoadRuntimeConfig(const std::string& path);
  Status LoadRuntimeConfigFromReader(std::istream& reader);
  // Replaces the file atomically, keeping an existing file's owner and mode.
  // A text the reader would refuse (a line too long, the whole too large) is
  // never written.
  Status SaveToFile(const std::string& path, bool system);
  // The file text SaveToFile writes; fails when a key or a value that would be
  // written as it is holds a control character (kv_format.hpp, checkLine).
  Result<std::string> renderSystemFile() const;
  Result<std::string> renderRuntimeFile() const;
  // Both texts, for replacing the two files in one step (key_change.hpp). An
  // error names the file that cannot be rendered ("save <file>: ") after that
  // file's prefix.
  struct FileTexts {
    std::string system, runtime;
  };
  Result<FileTexts> renderBothFiles(const std::string& systemPath, const std::string& runtimePath,
                                    const std::string& systemPrefix = {},
                                    const std::string& runtimePrefix = {}) const;

  // A fresh master key, check token and authentication token in a new system file.
  Status NewCreateFile(const std::string& filePath, const std::string& cipher, const std::string& blockSize,
                       const std::string& padding);
  Status NewCreateFileWithDefaultCipher(const std::string& filePath);
  // NewCreateFile for a store that has read the runtime file too: the runtime
  // file is re-encrypted under the new key in the same step, so that an
  // interrupted or failed run leaves the old pair or the new one.
  Status ReinitializeFiles(const std::string& systemPath, const std::string& runtimePath,
                           const std::string& cipher, const std::string& blockSize,
                           const std::string& padding);

  // Setters merge: non-empty fields of `m` replace the live ones.
  void SetSystemModel(const model::System& m);
  void SetDrovikModel(const model::Drovik& m);
  void SetAMQPModel(const model::Amqp& m);
  model::System GetSystemModel() const { return systemModel_; }
  model::Drovik GetDrovikModel() const { return drovikModel_; }
  model::Amqp GetAMQPModel() const { return amqpModel_; }
  Status Validate() const;
  // Fails when the runtime file could not be saved with `m` merged in, so that
  // a command can refuse values from outside before it stores anything.
  Status CheckDrovikModel(const model::Drovik& m) const;

  // The additional arguments ("#Optionals").
  Result<std::string> GetValue(const std::string& key) const;
  void SetValue(const std::string& key, std::string value);
  void DeleteValue(const std::string& key);
  const std::map<std::string, std::string>& ListValues() const { return configMap_; }

  const AesService& aes() const { return aesService_; }

  // Full key -> field name for every keyed field of System and Drovik.
  static std::map<std::string, std::string> GetReservedKeys();
  // False for a reserved key; true for any other, Amqp keys included.
  static bool CheckPermission(std::string_view key);
  // Whether `key` is a keyed field of the Amqp record: it fills the record,
  // never the additional arguments.
  static bool IsAmqpKey(std::string_view key);

 private:
  // The cipher and System record a new key replaced, for putting them back.
  struct PreviousKey {
    AesService aes;
    model::System system;
  };
  // Puts a fresh master key, check token and authentication token in force.
  Result<PreviousKey> useNewKey(const std::string& cipher, const std::string& blockSize,
                                const std::string& padding);
  void restoreKey(const PreviousKey& previous);
  // The text of the file at `path`, an error starting "save <path>: ".
  Result<std::string> renderFileAt(const std::string& path, bool system) const;

  std::map<std::string, std::string> configMap_;
  AesService aesService_;
  model::System systemModel_;
  model::Drovik drovikModel_;
  model::Amqp amqpModel_;
};

// The one store of the process.
ConfigService& GetConfigService();

}  // namespace kiv::store
