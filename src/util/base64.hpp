#pragma once

#include <string>
#include <string_view>

namespace kiv {

// Standard alphabet with "=" padding.
std::string base64Encode(std::string_view data);

struct Base64Decoded {
  std::string data;  // what decoded before an error, the whole text otherwise
  bool ok = true;
};
// Line breaks are skipped; on a malformed input the bytes of the whole
// four-character groups before the fault are returned with ok false.
Base64Decoded base64Decode(std::string_view text);

}  // namespace kiv
