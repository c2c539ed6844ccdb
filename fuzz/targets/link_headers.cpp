// "Link" header values of the extension service's replies, one per line.
#include "drovik/extension_cloud.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string uuid = kiv::drovik::getExtUUIDFromLinkHeaders(kiv::fuzz::lines(kiv::fuzz::asText(data, size)));
  if (!uuid.empty() && kiv::fuzz::asText(data, size).find(uuid) == std::string_view::npos) {
    kiv::fuzz::broken("the UUID is not from the headers");
  }
  return 0;
}
