#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "net/masking.hpp"

namespace kiv::net {

// Logs a response that the caller did not expect: an info record whose
// message is `where` and whose field "response" holds the body ("nil" when
// the body could not be read).
void logResponseAndClose(std::string_view where, const Response& response);

// None for 200-299. Otherwise logs and returns
// "<msg>, server responded non-ok status 404 Not Found, detail: <body>".
Status checkRespStatus(const Response& response, std::string_view msg);

// The first element's URL with its path replaced by the other elements joined
// with "/" and cleaned ("." and ".." resolved, repeated and trailing slashes
// dropped), percent-encoded except for letters, digits, "-_.~" and
// "$&+,/:;=@". Scheme, user, host, query and fragment stay. No element gives
// "", one element is returned as it is, a first element that is no URL gives "".
std::string joinURLPath(const std::vector<std::string>& paths);

}  // namespace kiv::net
