#pragma once

#include <curl/curl.h>

#include "net/curl/exchange.hpp"
#include "net/curl_transport.hpp"
#include "net/http.hpp"
#include "util/error.hpp"

namespace kiv::net::curl {

// The reply, or why there is none: our own bounds first, whatever had arrived.
Result<Response> collectReply(CURLcode rc, Exchange& exchange);

}  // namespace kiv::net::curl
