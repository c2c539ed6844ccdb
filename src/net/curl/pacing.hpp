#pragma once

#include <curl/curl.h>

namespace kiv::net::curl {

// libcurl's progress callback, about once a second and more often while
// bytes move: ends the exchange of the Transfer at `user` past its overall
// limit, a TCP connection or TLS handshake past its own, and a transfer that
// trickles below the low-speed floor.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

}  // namespace kiv::net::curl
