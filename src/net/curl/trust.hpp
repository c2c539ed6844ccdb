#pragma once

#include "net/curl/exchange.hpp"
#include "net/curl_option_setter.hpp"
#include "net/curl_transport.hpp"

namespace kiv::net::curl {

// The roots an exchange trusts: the system's or the options' bundle, plus the
// accepted certificate when there is one, whose public key is then pinned
// where the options require it.
void setTrustedRoots(OptionSetter& set, Exchange& exchange, const CurlTransportOptions& options,
                     bool trustsACertificate);

}  // namespace kiv::net::curl
