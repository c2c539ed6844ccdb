#include "commands/import.hpp"

#include <sstream>

#include "commands/scripted_env.hpp"
#include "store/config_archive.hpp"
#include "store/config_service.hpp"
#include "store/key_change.hpp"
#include "store/kv_format.hpp"
#include "store/master_key.hpp"
#include "util/paths.hpp"

namespace kiv {
namespace {
// Both files change as one (store/key_change.hpp), so that neither a full disk
// nor a stopped run leaves a new system file beside an old runtime file.
Status saveBoth(const store::ConfigService& config) {
  const std::string system(paths::kSystemConfigFile), runtime(paths::kRuntimeConfigFile);
  const std::string systemPrefix = "failed to save system config file: ";
  const std::string runtimePrefix = "failed to save runtime config file: ";
  // Both texts are rendered before either file is touched, so a rendering error changes nothing on
  // disk.
  auto texts = config.renderBothFiles(system, runtime, systemPrefix, runtimePrefix);
  if (!texts) return fail(texts.error());
  return store::replaceBothFiles({paths::onDisk(system), system, texts->system},
                                 {paths::onDisk(runtime), runtime, texts->runtime}, systemPrefix,
                                 runtimePrefix)
      .status;
}

// The archive's two files, as text in their own format: the system file's
// master key already decrypted with the operator's key.
struct ImportTexts {
  std::string system, runtime;
};

// The two loads, apart so that the worker meets each check in the order the
// operator has always met them (an archive without its runtime file whose
// system file does not load fails on the system file), and root, which
// takes the worker's texts, repeats them in that order.
Status loadSystemText(const std::string& text, store::ConfigService& config) {
  std::istringstream reader(text);
  if (!config.LoadSystemConfigFromReader(reader)) return fail("failed to load system config file in tar");
  return {};
}

// Also checks that the imported secrets open with the imported master key.
Status loadRuntimeTextAndCheck(const std::string& text, store::ConfigService& config) {
  std::istringstream reader(text);
  if (!config.LoadRuntimeConfigFromReader(reader)) return fail("failed to load runtime config file in tar");
  model::System imported = config.GetSystemModel();
  if (!store::CheckingMasterKey(imported.MasterKey, imported.Token, imported.Cipher,
                                store::paddingModeOf(imported.Padding))) {
    return fail("failed to decrypt secrets, possible incorrect encryption key");
  }
  return {};
}

Status importAction(const cli::Invocation& inv, store::ConfigService& config,
                    const privsep::WorkerLink& link) {
  const std::string key = scripted::secretFrom(inv.mode(), inv.flag("key"), scripted::kArchiveKey);
  if (key.empty()) return fail("empty encryption key specified");
  const std::string aesKey = store::archiveKeyFrom(key);

  const std::string system(paths::kSystemConfigFile), runtime(paths::kRuntimeConfigFile);
  auto archive = link.importArchive(inv.flag("file-name"));
  if (!archive) return fail(archive.error());
  auto entries = store::readTarEntriesFrom(*archive, {system, runtime});
  if (!entries) return fail(entries.error());

  ImportTexts texts;
  auto systemEntry = entries->find(system);
  if (systemEntry == entries->end()) return fail("can not find system config file in tar");
  auto systemText = store::processSystemMasterKey(systemEntry->second, aesKey, false);
  if (!systemText) return fail(wrapError("failed to decrypt system config: ", systemText.error()));
  texts.system = std::move(*systemText);
  if (auto loaded = loadSystemText(texts.system, config); !loaded) return loaded;
  auto runtimeEntry = entries->find(runtime);
  if (runtimeEntry == entries->end()) return fail("can not find runtime config file in tar");
  texts.runtime = std::move(runtimeEntry->second);
  if (auto loaded = loadRuntimeTextAndCheck(texts.runtime, config); !loaded) return loaded;
  // The worker writes nothing: root checks the files again and writes them.
  if (link.inWorker()) return link.handBackImported(texts.system, texts.runtime);
  return saveBoth(config);
}
}  // namespace

Status checkImportedFiles(const privsep::ImportedFiles& files, store::ConfigService& config) {
  if (!files.system || !files.runtime) return fail("the import handed back no configuration files");
  if (auto loaded = loadSystemText(*files.system, config); !loaded) return loaded;
  return loadRuntimeTextAndCheck(*files.runtime, config);
}

Status adoptImportedFiles(const privsep::ImportedFiles& files, store::ConfigService& config) {
  if (auto checked = checkImportedFiles(files, config); !checked) return checked;
  return saveBoth(config);
}

std::unique_ptr<cli::Command> NewImportCommand(store::ConfigService& config) {
  return NewImportCommand(config, std::make_shared<privsep::WorkerLink>());
}

std::unique_ptr<cli::Command> NewImportCommand(store::ConfigService& config,
                                               std::shared_ptr<privsep::WorkerLink> link) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "import";
  cmd->shortHelp = "Import Lumtra configuration";
  cmd->flags = {
      {"file-name", 0, false, std::string(store::kDefaultArchive), "The imported file name."},
      {"key", 0, false, "", "The encryption key which is used to decrypt secrets in config files."},
  };
  cmd->action = [&config, link = std::move(link)](const cli::Invocation& inv) {
    return importAction(inv, config, *link);
  };
  return cmd;
}

}  // namespace kiv
