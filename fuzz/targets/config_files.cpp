// Both configuration file loaders: the input is a system file, a NUL byte and
// a runtime file. Whatever loads must render to files that load again.
#include <map>
#include <sstream>

#include "fuzz/fuzz_support.hpp"
#include "store/config_service.hpp"
#include "store/kv_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = kiv::fuzz::asText(data, size);
  std::size_t split = text.find('\0');
  std::string system(text.substr(0, split));
  std::string runtime(split == std::string_view::npos ? std::string_view() : text.substr(split + 1));

  kiv::store::ConfigService config;
  std::istringstream systemIn(system), runtimeIn(runtime);
  if (!config.LoadSystemConfigFromReader(systemIn)) return 0;
  if (!config.LoadRuntimeConfigFromReader(runtimeIn)) return 0;
  // A save refuses control characters and lines the reader would refuse.
  auto systemRendered = config.renderSystemFile();
  auto runtimeRendered = config.renderRuntimeFile();
  if (!systemRendered || !runtimeRendered) return 0;
  const std::string& systemOut = *systemRendered;
  const std::string& runtimeOut = *runtimeRendered;
  if (!kiv::store::checkLineLengths(systemOut, "system") ||
      !kiv::store::checkLineLengths(runtimeOut, "runtime")) {
    return 0;
  }

  kiv::store::ConfigService again;
  std::istringstream systemBack(systemOut), runtimeBack(runtimeOut);
  if (!again.LoadSystemConfigFromReader(systemBack))
    kiv::fuzz::broken("a rendered system file does not load");
  if (!again.LoadRuntimeConfigFromReader(runtimeBack))
    kiv::fuzz::broken("a rendered runtime file does not load");
  // Arguments with empty values are dropped on saving; all others survive,
  // keys that would read as comments ("#", "//") included.
  auto kept = config.ListValues();
  std::erase_if(kept, [](const auto& entry) { return entry.second.empty(); });
  if (again.ListValues() != kept) kiv::fuzz::broken("the additional arguments changed on the way");
  return 0;
}
