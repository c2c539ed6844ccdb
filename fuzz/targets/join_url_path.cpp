// URL joining and the URL reader under it: the elements are the input's lines.
#include "fuzz/fuzz_support.hpp"
#include "net/http_helpers.hpp"
#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Empty input gives an empty list, which is still joined below; "a\nb" gives the elements "a"
  // and "b".
  auto elements = kiv::fuzz::lines(kiv::fuzz::asText(data, size));
  std::string joined = kiv::net::joinURLPath(elements);
  // lines() cuts at each line feed, so no element holds one; a line feed in the result can only
  // come from the joining.
  if (joined.find('\n') != std::string::npos && elements.size() > 1)
    kiv::fuzz::broken("a line feed was joined in");
  // The first line serves as the base and the second as the reference; further lines reach only
  // the joining above.
  if (elements.size() >= 2) {
    (void)kiv::net::resolveReference(elements[0], elements[1]);
    if (auto parts = kiv::net::parseUrl(elements[0])) {
      (void)kiv::net::requestTarget(*parts);
      (void)kiv::net::hostHeader(*parts);
    }
    (void)kiv::net::originOf(elements[1]);
  }
  return 0;
}
