#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "net/curl/file_body.hpp"
#include "net/curl/transfer.hpp"
#include "net/curl_transport.hpp"

namespace kiv::net::curl {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Everything libcurl points into during one exchange: it lives on the stack
// of roundTrip until curl_easy_perform has returned, and never moves.
struct Exchange {
  Exchange(CURL* handle, const CurlTransportOptions& options, X509* trustCert,
           const std::vector<int>& sockets)
      : transfer(options.exchange) {
    transfer.handle = handle;
    transfer.sockets = &sockets;
    transfer.maxReplyBytes = options.maxReplyBytes;
    transfer.trustCert = trustCert;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* handle() const { return transfer.handle; }

  Transfer transfer;
  char errorText[CURL_ERROR_SIZE] = {};
  HeaderList pinned{nullptr, curl_slist_free_all};
  HeaderList headers{nullptr, curl_slist_free_all};
  FileBodyReader bodyFile;
  bool offerGzip = false;
};

}  // namespace kiv::net::curl
