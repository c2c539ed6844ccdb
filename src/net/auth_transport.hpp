#pragma once

#include <memory>
#include <string>

#include "net/http.hpp"

namespace kiv::net {

// Sends the session's bearer token with every request, except one that a
// redirect took to another origin than the one the caller addressed.
class AuthTransport : public RoundTripper {
 public:
  AuthTransport(std::shared_ptr<RoundTripper> r, std::string accessToken)
      : r_(std::move(r)), accessToken_(std::move(accessToken)) {}
  Result<Response> roundTrip(const Request& request) override;

 private:
  std::shared_ptr<RoundTripper> r_;
  std::string accessToken_;
};

// Fails with "RoundTripper is empty" without `r` and "empty accessToken"
// without a token.
Result<std::shared_ptr<AuthTransport>> newAuthTransport(std::shared_ptr<RoundTripper> r,
                                                        const std::string& accessToken);

}  // namespace kiv::net
