#pragma once

#include <string>
#include <string_view>

namespace kiv::net {

inline constexpr std::string_view kMask = "******";

// Every "Authorization:", "X-Ostrel-Authorization:" or "X-Tarsel-Ostrel-Access-Token:"
// followed by a value up to the next CR LF on the same line becomes the name,
// ": ******" and CR LF, anywhere in `s` (a header whose name merely ends in
// one of these keeps its leading part). Case-sensitive.
std::string maskSensitiveHeaders(std::string_view s);

// The secrets that travel in bodies, whatever the layout: the text of every
// element named Password (any namespace prefix, e.g. "root:Password") and the
// value of every JSON member named "token" (any case, escaped names included)
// become "******". Text that is neither XML nor JSON passes unchanged.
std::string maskBodySecrets(std::string_view body);

}  // namespace kiv::net
