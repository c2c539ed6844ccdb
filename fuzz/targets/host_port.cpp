// Host and port of the Drovik URL for the certificate fetch.
#include "fuzz/fuzz_support.hpp"
#include "net/certificate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Ports beyond 65535 come back as they are; the dial must refuse them.
  (void)kiv::net::GetHostPortForSSL(std::string(kiv::fuzz::asText(data, size)));
  return 0;
}
