#pragma once

#include <curl/curl.h>

namespace kiv::net::curl {

// libcurl's progress callback, about once a second and more often while
// bytes move: shows the exchange of the Transfer at `user` to its pacer and
// ends it when the pacer says so.
int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow);

}  // namespace kiv::net::curl
