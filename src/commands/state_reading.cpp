#include "commands/state_reading.hpp"

#include <cerrno>
#include <sstream>

#include "store/master_key.hpp"
#include "util/paths.hpp"
#include "util/read_file.hpp"

namespace kiv {
namespace {
// The file's text; empty when there is no file, which the read's own open
// tells (no second look at the name).
Result<std::string> readIfPresent(std::string_view realPath) {
  auto text = readRegularFile(paths::onDisk(realPath), kMaxConfigFileBytes, std::string(realPath));
  if (!text && text.error().systemErrno() == ENOENT) return std::string();
  return text;
}
}  // namespace

bool readsStateOnly(const cli::RunMode& mode, const std::vector<std::string>& args) {
  if (!mode.json()) return false;
  for (const std::string& word : args) {
    if (!word.starts_with("-")) return word == "show";
  }
  return false;
}

Status loadStateReadOnly(store::ConfigService& config) {
  auto system = readIfPresent(paths::kSystemConfigFile);
  if (!system) return fail(system.error());
  std::istringstream systemText(std::move(*system));
  if (auto loaded = config.LoadSystemConfigFromReader(systemText); !loaded)
    return fail(wrapError("read " + std::string(paths::kSystemConfigFile) + ": ", loaded.error()));
  const model::System record = config.GetSystemModel();
  if (!store::CheckingMasterKey(record.MasterKey, record.Token, record.Cipher,
                                store::paddingModeOf(record.Padding))) {
    // What a console run would offer to re-create: not initialised.
    config.Reset();
    return {};
  }
  auto runtime = readIfPresent(paths::kRuntimeConfigFile);
  if (!runtime) return fail(runtime.error());
  std::istringstream runtimeText(std::move(*runtime));
  if (auto loaded = config.LoadRuntimeConfigFromReader(runtimeText); !loaded)
    return fail(wrapError("read " + std::string(paths::kRuntimeConfigFile) + ": ", loaded.error()));
  return {};
}

}  // namespace kiv
