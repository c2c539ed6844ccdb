// The management service's JSON replies; the first byte picks the reply.
#include "fuzz/fuzz_support.hpp"
#include "mgmt/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const kiv::PeerDocument body{kiv::fuzz::asText(data + 1, size - 1), "fuzz", 1u << 16};
  switch (data[0] % 3) {
    case 0:
      (void)kiv::mgmt::decodeClusterList(body);
      break;
    case 1:
      (void)kiv::mgmt::decodeCluster(body);
      break;
    default:
      (void)kiv::mgmt::decodeUpgradeResponse(body);
      break;
  }
  return 0;
}
