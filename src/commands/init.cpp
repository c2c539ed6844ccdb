#include "commands/init.hpp"

#include <fmt/format.h>

#include "commands/action_outcome.hpp"
#include "commands/scripted_env.hpp"
#include "log/log.hpp"
#include "store/config_service.hpp"
#include "util/goquote.hpp"
#include "util/paths.hpp"

namespace kiv {
namespace {
// CBC encrypts whole blocks only, so the check phrase needs one of the
// paddings; every other mode name works as CFB, which takes any length.
bool settingsFit(const std::string& cipher, const std::string& padding) {
  return cipher != "AES_CBC" || padding == "PKCS5Padding" || padding == "ISO10126Padding";
}

ActionOutcome initAction(const cli::Invocation& inv, store::ConfigService& config) {
  // An empty setting would not be recorded (a save leaves empty values out),
  // so the file would name the old cipher settings beside a key and token
  // made with others and fail its own check from then on.
  for (const char* flag : {"cipher", "block-size", "padding"}) {
    if (inv.flag(flag).empty())
      return failedText(fmt::format("empty {} specified\n", flag), ErrorKind::Usage);
  }
  if (!scripted::ask(inv, "Are you sure to reinitlalize the configuration file? (yes):",
                     scripted::assumedAnswer(inv.mode()))) {
    return failedQuietly(ErrorKind::Trust);
  }
  // The flag values are recorded as given: unknown names work as CFB, a
  // 32-byte key and no padding.
  // The runtime file read before moves to the new key together with the
  // system file.
  auto created =
      config.ReinitializeFiles(std::string(paths::kSystemConfigFile), std::string(paths::kRuntimeConfigFile),
                               inv.flag("cipher"), inv.flag("block-size"), inv.flag("padding"));
  if (!created) {
    // Said nowhere on the console; a script learns it from one line.
    const bool misfit = !settingsFit(inv.flag("cipher"), inv.flag("padding"));
    return failedWithRecord(
        "", "Failed to create system config file", {{"error", created.error()}},
        misfit ? ErrorKind::Usage : created.error().kind(),
        misfit ? fmt::format("init: cipher {}, block size {} and padding {} do not fit together: {}",
                             goQuote(inv.flag("cipher")), goQuote(inv.flag("block-size")),
                             goQuote(inv.flag("padding")), created.error().message())
               : fmt::format("init: the system file was not created: {}", created.error().message()));
  }
  return {};
}
}  // namespace

std::unique_ptr<cli::Command> NewInitCommand(store::ConfigService& config) {
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "init";
  cmd->shortHelp = "Initialize the software with specified AES mode, Block-Size and Padding";
  cmd->flags = {
      {"cipher", 0, false, "AES_CFB", "The block cipher mode of AES. (AES_CFB | AES_CBC)"},
      {"block-size", 0, false, "128", "The block size for AES. (128 | 256)"},
      {"padding", 0, false, "NoPadding",
       "Fill up the blocks with padding bytes. (NoPadding | PKCS5Padding | ISO10126Padding)"},
  };
  cmd->action = reportingAction([&config](const cli::Invocation& inv) { return initAction(inv, config); });
  return cmd;
}

}  // namespace kiv
