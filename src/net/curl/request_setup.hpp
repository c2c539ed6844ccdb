#pragma once

#include <vector>

#include "net/curl/exchange.hpp"
#include "net/curl_option_setter.hpp"
#include "net/curl_transport.hpp"
#include "net/http.hpp"

namespace kiv::net::curl {

// Where and how to connect, the limits of the exchange and the callbacks
// that collect the reply.
void setConnection(OptionSetter& set, Exchange& exchange, const CurlTransportOptions& options,
                   std::vector<int>& sockets);
// The URL, the method and the body, streamed from a file when it is one.
void setMethodAndBody(OptionSetter& set, Exchange& exchange, const Request& request);
// Exactly the headers the trace shows; libcurl's own extras are switched off.
void setHeaders(OptionSetter& set, Exchange& exchange, const Request& request);

}  // namespace kiv::net::curl
