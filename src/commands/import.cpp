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
  auto texts = config.renderBothFiles(system, runtime, systemPrefix, runtimePrefix);
  if (!texts) return fail(texts.error());
  return store::replaceBothFiles({paths::onDisk(system), system, texts->system},
                                 {paths::onDisk(runtime), runtime, texts->runtime}, systemPrefix,
                                 runtimePrefix)
      .status;
}

Status importAction(const cli::Invocation& inv, store::ConfigService& config) {
  const std::string key = scripted::secretFrom(inv.mode(), inv.flag("key"), scripted::kArchiveKey);
  if (key.empty()) return fail("empty encryption key specified");
  const std::string aesKey = store::archiveKeyFrom(key);

  const std::string system(paths::kSystemConfigFile), runtime(paths::kRuntimeConfigFile);
  const std::string fileName = inv.flag("file-name");
  auto entries =
      store::readTarEntries(paths::onDisk(fileName), paths::cleanPath(fileName), {system, runtime});
  if (!entries) return fail(entries.error());

  auto systemEntry = entries->find(system);
  if (systemEntry == entries->end()) return fail("can not find system config file in tar");
  auto systemText = store::processSystemMasterKey(systemEntry->second, aesKey, false);
  if (!systemText) return fail(wrapError("failed to decrypt system config: ", systemText.error()));
  std::istringstream systemReader(*systemText);
  if (!config.LoadSystemConfigFromReader(systemReader))
    return fail("failed to load system config file in tar");

  auto runtimeEntry = entries->find(runtime);
  if (runtimeEntry == entries->end()) return fail("can not find runtime config file in tar");
  std::istringstream runtimeReader(runtimeEntry->second);
  if (!config.LoadRuntimeConfigFromReader(runtimeReader))
    return fail("failed to load runtime config file in tar");

  model::System imported = config.GetSystemModel();
  if (!store::CheckingMasterKey(imported.MasterKey, imported.Token, imported.Cipher,
                                store::paddingModeOf(imported.Padding))) {
    return fail("failed to decrypt secrets, possible incorrect encryption key");
  }
  return saveBoth(config);
}
}  // namespace

std::unique_ptr<cli::Command> NewImportCommand(store::ConfigService& config) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "import";
  cmd->shortHelp = "Import Lumtra configuration";
  cmd->flags = {
      {"file-name", 0, false, std::string(store::kDefaultArchive), "The imported file name."},
      {"key", 0, false, "", "The encryption key which is used to decrypt secrets in config files."},
  };
  cmd->action = [&config](const cli::Invocation& inv) { return importAction(inv, config); };
  return cmd;
}

}  // namespace kiv
