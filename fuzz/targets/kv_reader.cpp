// The key=value reader under both configuration files.
#include <sstream>

#include "fuzz/fuzz_support.hpp"
#include "store/kv_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in{std::string(kiv::fuzz::asText(data, size))};
  auto values = kiv::store::loadFromReader(in);
  // Refusing the input is a valid outcome; the promises below concern only what was accepted.
  if (!values) return 0;
  for (const auto& [key, value] : *values) {
    // This check has to come first: broken() does not return, so front() and back() below never
    // see an empty key. Values may be empty, hence their own guard.
    if (key.empty()) kiv::fuzz::broken("an empty key was read");
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) {
      kiv::fuzz::broken("a key or value spans lines");
    }
    if (key.front() == ' ' || key.back() == ' ' ||
        (!value.empty() && (value.front() == ' ' || value.back() == ' '))) {
      kiv::fuzz::broken("a key or value was not trimmed");
    }
  }
  return 0;
}
