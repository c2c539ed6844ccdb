// The tracing layer's masking and quoting, which read every reply body and
// header block, hostile ones included.
#include "fuzz/fuzz_support.hpp"
#include "net/masking.hpp"
#include "util/goquote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = kiv::fuzz::asText(data, size);
  (void)kiv::net::maskSensitiveHeaders(text);
  (void)kiv::net::maskBodySecrets(text);
  (void)kiv::goQuote(text);
  return 0;
}
