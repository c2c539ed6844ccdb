#include "store/config_service.hpp"

#include <fmt/format.h>

#include <sstream>

#include "log/log.hpp"
#include "model/metadata.hpp"
#include "store/config_file_save.hpp"
#include "store/kv_format.hpp"
#include "util/base64.hpp"
#include "util/paths.hpp"
#include "util/read_file.hpp"

namespace kiv::store {
namespace {
// A marker counts only on a field tagged for it; otherwise the value is literal text. An Encoded
// field holding "abc" is written as "B64:YWJj", while a hand-written "abc" without the marker
// still loads as "abc".
constexpr std::string_view kEncMarker = "ENC:";
constexpr std::string_view kB64Marker = "B64:";
constexpr std::string_view kSystemHeader = "############# Lumtra System environments ################\n";
constexpr std::string_view kRuntimeHeader = "############# Lumtra runtime environments ###############\n";

// Overlays the file's values on the record: a key that is absent or empty leaves the field as it
// was, so defaults set beforehand survive. The record's Prefix must be set before the call, since
// the lookup keys are built from it.
template <model::Record R>
void loadModelFromKVS(R& record, const KeyValues& values, const AesService& aes) {
  for (const auto& field : R::Fields()) {
    if (field.kind != model::FieldKind::Text || field.tags.key.empty()) continue;
    auto it = values.find(fmt::format("{}.{}", record.Prefix, field.tags.key));
    if (it == values.end() || it->second.empty()) continue;
    const std::string& value = it->second;
    model::KeyTag tag = model::parseKeyTag(field.tags);
    std::string_view view(value);
    if (tag.Encrypted && view.starts_with(kEncMarker)) {
      // A secret that does not decrypt (no key yet, another key's file) keeps
      // the value the record already had.
      if (auto plain = aes.Decrypt(base64Decode(view.substr(kEncMarker.size())).data)) {
        record.*field.text = std::move(*plain);
      }
    } else if (tag.Encoded && view.starts_with(kB64Marker)) {
      record.*field.text = base64Decode(view.substr(kB64Marker.size())).data;
    } else {
      record.*field.text = value;
    }
  }
}

// Key lines in field order, so that equal records give equal files.
template <model::Record R>
Status saveModelToText(const R& record, const AesService& aes, std::string& out) {
  if (record.Prefix.empty()) log::info("Can't find prefix", {{"Can't find prefix for ", record.Name()}});
  for (const auto& field : R::Fields()) {
    if (field.kind != model::FieldKind::Text || field.tags.key.empty()) continue;
    model::KeyTag tag = model::parseKeyTag(field.tags);
    const std::string& value = record.*field.text;
    // An empty field gets no line, and a missing line leaves a field alone on loading, so after
    // Reset and a new load such a field has its default again.
    if (tag.Temporary || value.empty()) continue;
    const std::string key = fmt::format("{}.{}", record.Prefix, tag.KeyName);
    std::string text;
    if (tag.Encrypted) {
      auto secret = aes.Encrypt(value);
      if (!secret) {
        log::info("msg", {{"Can't encrypt the value of key ", std::string(field.name)}});
        continue;
      }
      text = std::string(kEncMarker) + base64Encode(*secret);
    } else if (tag.Encoded) {
      text = std::string(kB64Marker) + base64Encode(value);
    } else {
      text = value;
    }
    // Checked on the text as it goes into the file, with marker and Base64 included, since that is
    // longer than the raw value.
    if (auto fits = checkLine(key, text); !fits) return fits;
    out.append(key).append(1, '=').append(text).append(1, '\n');
  }
  return {};
}

template <model::Record R>
void addKeys(std::string_view prefix, std::map<std::string, std::string>& keys) {
  for (const auto& field : R::Fields()) {
    // Wider than the load and save loops, which take Text fields only: a keyed field of another
    // kind is listed here too, unless it is a Base field.
    if (field.kind == model::FieldKind::Base || field.tags.key.empty()) continue;
    keys[fmt::format("{}.{}", prefix, field.tags.key)] = std::string(field.name);
  }
}

// The Amqp record's own keys: they fill the record, not the additional
// arguments, so a change to the record is not undone by a stale copy.
const std::map<std::string, std::string>& amqpKeys() {
  static const auto keys = [] {
    std::map<std::string, std::string> map;
    addKeys<model::Amqp>(kAmqpPrefix, map);
    return map;
  }();
  return keys;
}

// The file through the one reader: bounded, never a FIFO or a device, a link
// followed only where root alone controls the way.
// What the file holds must survive the save after the command: a line that
// could not be written back is refused here, naming it, and nothing is taken.
Result<std::string> readConfigFile(const std::string& path) {
  auto text = readRegularFile(paths::onDisk(path), kMaxConfigFileBytes, paths::cleanPath(path));
  if (!text) return text;
  if (auto fits = checkLinesWriteBack(*text); !fits)
    return fail(wrapError("read " + paths::cleanPath(path) + ": ", fits.error()));
  return text;
}
}  // namespace

ConfigService::ConfigService() : aesService_(NewDefaultAesService()) { Reset(); }

// Each Prefix is set again after its record is replaced, because loading and saving build their
// keys from it. Version starts as the running one, so a system file that names no version does not
// set off the upgrade in LoadSystemConfig.
void ConfigService::Reset() {
  configMap_.clear();
  aesService_ = NewDefaultAesService();
  systemModel_ = model::System{};
  systemModel_.Prefix = kSystemPrefix;
  systemModel_.Version = model::kRunningVersion;
  drovikModel_ = model::Drovik{};
  drovikModel_.Prefix = kDrovikPrefix;
  amqpModel_ = model::Amqp{};
  amqpModel_.Prefix = kAmqpPrefix;
}

// Encrypted fields of the system record are read with the service in place before the call; the
// service built from the loaded record serves what follows.
Status ConfigService::LoadSystemConfigFromReader(std::istream& reader) {
  auto values = loadFromReader(reader);
  if (!values) return fail(values.error());
  loadModelFromKVS(systemModel_, *values, aesService_);
  // Built only after the fields are loaded, as they supply its parameters. The key is set on the
  // new service, which replaces the earlier one together with its key.
  aesService_ = NewAesService(systemModel_.Cipher, paddingModeOf(systemModel_.Padding));
  aesService_.SetMasterKey(systemModel_.MasterKey);
  return {};
}

Status ConfigService::LoadSystemConfig(const std::string& path) {
  {
    auto text = readConfigFile(path);
    if (!text) return fail(text.error());
    std::istringstream in(std::move(*text));
    if (auto loaded = LoadSystemConfigFromReader(in); !loaded)
      return fail(wrapError("read " + paths::cleanPath(path) + ": ", loaded.error()));
  }
  // A file with version "2" gives PreVersion "2", the running version and a fresh token, and is
  // rewritten. With a version other than 1, 2 or 3, PreVersion stays as loaded. A failed save is
  // only logged and the load succeeds; while the file keeps its old version, the next load
  // upgrades again and makes another token.
  if (systemModel_.Version != model::kRunningVersion) {
    const std::string old = systemModel_.Version;
    log::info("Upgrade version",
              {{"old version", old}, {"running version", std::string(model::kRunningVersion)}});
    if (old == "1" || old == "2" || old == "3") systemModel_.PreVersion = old;
    systemModel_.Version = model::kRunningVersion;
    systemModel_.AuthToken = aesService_.GenAuthToken();
    if (auto saved = SaveToFile(path, true); !saved) {
      log::error("Failed to save system config", {{"error", saved.error()}});
    }
  }
  return {};
}

Status ConfigService::LoadRuntimeConfigFromReader(std::istream& reader) {
  auto values = loadFromReader(reader);
  if (!values) return fail(values.error());
  loadModelFromKVS(drovikModel_, *values, aesService_);
  loadModelFromKVS(amqpModel_, *values, aesService_);
  for (auto& [key, value] : *values) {
    if (CheckPermission(key) && !IsAmqpKey(key))
      configMap_.insert_or_assign(configMap_.end(), key, std::move(value));
  }
  return {};
}

Status ConfigService::LoadRuntimeConfig(const std::string& path) {
  auto text = readConfigFile(path);
  if (!text) return fail(text.error());
  std::istringstream in(std::move(*text));
  if (auto loaded = LoadRuntimeConfigFromReader(in); !loaded)
    return fail(wrapError("read " + paths::cleanPath(path) + ": ", loaded.error()));
  return {};
}

Result<std::string> ConfigService::renderSystemFile() const {
  std::string text(kSystemHeader);
  if (auto saved = saveModelToText(systemModel_, aesService_, text); !saved) return fail(saved.error());
  return text;
}

Result<std::string> ConfigService::renderRuntimeFile() const {
  std::string text(kRuntimeHeader);
  text += "\n#Drovik\n";
  if (auto saved = saveModelToText(drovikModel_, aesService_, text); !saved) return fail(saved.error());
  text += "\n#AMQP\n";
  if (auto saved = saveModelToText(amqpModel_, aesService_, text); !saved) return fail(saved.error());
  text += "\n#Optionals\n";
  for (const auto& [key, value] : configMap_) {
    // Written under #AMQP already; a second line would win the next read.
    if (value.empty() || IsAmqpKey(key)) continue;
    if (auto fits = checkLine(key, value); !fits) return fail(fits.error());
    text.append(keyLineStart(key)).append(1, '=').append(value).append(1, '\n');
  }
  return text;
}

Result<std::string> ConfigService::renderFileAt(const std::string& path, bool system) const {
  auto text = system ? renderSystemFile() : renderRuntimeFile();
  if (!text) return fail(wrapError("save " + paths::cleanPath(path) + ": ", text.error()));
  return text;
}

// Both texts are ready before either is returned, so a record that cannot be rendered is reported
// while the caller can still leave both files alone.
Result<ConfigService::FileTexts> ConfigService::renderBothFiles(const std::string& systemPath,
                                                                const std::string& runtimePath,
                                                                const std::string& systemPrefix,
                                                                const std::string& runtimePrefix) const {
  auto system = renderFileAt(systemPath, true);
  if (!system) return fail(wrapError(systemPrefix, system.error()));
  auto runtime = renderFileAt(runtimePath, false);
  if (!runtime) return fail(wrapError(runtimePrefix, runtime.error()));
  return FileTexts{std::move(*system), std::move(*runtime)};
}

Status ConfigService::SaveToFile(const std::string& path, bool system) {
  auto text = renderFileAt(path, system);
  if (!text) return fail(text.error());
  // A line the reader refuses would lock every later command out of the file.
  if (auto fits = checkLineLengths(*text, paths::cleanPath(path)); !fits) return fits;
  return saveConfigFile(paths::onDisk(path), *text, 0660, paths::cleanPath(path));
}

Status ConfigService::CheckDrovikModel(const model::Drovik& m) const {
  ConfigService merged(*this);
  merged.SetDrovikModel(m);
  auto text = merged.renderRuntimeFile();
  if (!text) return fail(text.error());
  if (auto fits = checkLineLengths(*text, paths::kRuntimeConfigFile); !fits) return fits;
  return checkFitsReader(*text, kMaxConfigFileBytes, paths::kRuntimeConfigFile);
}

// Does not rebuild aesService_, even when cipher, padding or master key change; that happens in
// LoadSystemConfigFromReader.
void ConfigService::SetSystemModel(const model::System& m) { model::CopyModel(systemModel_, m); }
void ConfigService::SetDrovikModel(const model::Drovik& m) { model::CopyModel(drovikModel_, m); }
void ConfigService::SetAMQPModel(const model::Amqp& m) { model::CopyModel(amqpModel_, m); }

// Stops at the first record that fails and returns its error; the additional keys are not
// examined.
Status ConfigService::Validate() const {
  if (auto ok = systemModel_.Validate(); !ok) return ok;
  if (auto ok = drovikModel_.Validate(); !ok) return ok;
  return amqpModel_.Validate();
}

// Looks in the additional keys only. A key that was loaded into a record is reported as not
// existing.
Result<std::string> ConfigService::GetValue(const std::string& key) const {
  auto it = configMap_.find(key);
  if (it == configMap_.end()) return fail(errKeyNotExisting);
  return it->second;
}

void ConfigService::SetValue(const std::string& key, std::string value) {
  configMap_[key] = std::move(value);
}

void ConfigService::DeleteValue(const std::string& key) { configMap_.erase(key); }

// Maps each full key to its field's name. AMQP keys are not among them; amqpKeys holds those.
std::map<std::string, std::string> ConfigService::GetReservedKeys() {
  std::map<std::string, std::string> keys;
  addKeys<model::System>(kSystemPrefix, keys);
  addKeys<model::Drovik>(kDrovikPrefix, keys);
  return keys;
}

// The search for a prefix is only a quick filter, which spares building the key map for most keys.
// The exact match decides, so an unknown key under a reserved prefix is allowed.
bool ConfigService::CheckPermission(std::string_view key) {
  bool underReservedPrefix =
      key.find(kSystemPrefix) != std::string_view::npos || key.find(kDrovikPrefix) != std::string_view::npos;
  return !(underReservedPrefix && GetReservedKeys().contains(std::string(key)));
}

bool ConfigService::IsAmqpKey(std::string_view key) { return amqpKeys().contains(std::string(key)); }

// Created on the first call, in the state Reset gives, and shared by all callers from then on.
ConfigService& GetConfigService() {
  static ConfigService instance;
  return instance;
}

}  // namespace kiv::store
