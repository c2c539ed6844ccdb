#pragma once

#include <curl/curl.h>

#include <string>

#include <fmt/format.h>

#include "util/error.hpp"

namespace kiv::net {

// Sets the options of one handle in turn. libcurl refuses an option it was
// built without or a value it cannot take; an exchange without it would lose
// a limit, a pin or the trusted roots unnoticed, so the first refusal is
// kept, naming the option, and the exchange is not made.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}

  template <typename Value>
  void operator()(CURLoption option, Value value) {
    if (!status_) return;
    if (CURLcode rc = curl_easy_setopt(handle_, option, value); rc != CURLE_OK) {
      const curl_easyoption* known = curl_easy_option_by_id(option);
      status_ = fail(fmt::format("failed to set the HTTP option {}: {}",
                                 known != nullptr ? fmt::format("CURLOPT_{}", known->name)
                                                  : std::to_string(static_cast<int>(option)),
                                 curl_easy_strerror(rc)));
    }
  }
  Status status() const { return status_; }

 private:
  CURL* handle_;
  Status status_;
};

}  // namespace kiv::net
