/*
 * Wraps another RoundTripper and adds the session's bearer token to the requests passing through.
 */
#include "net/auth_transport.hpp"

namespace kiv::net {

Result<Response> AuthTransport::roundTrip(const Request& request) {
  if (request.redirectedElsewhere) return r_->roundTrip(request);
  // The header goes on a copy, so the caller's request never carries the token.
  Request authorised = request;
  authorised.setHeader("Authorization", "Bearer " + accessToken_);
  return r_->roundTrip(authorised);
}

Result<std::shared_ptr<AuthTransport>> newAuthTransport(std::shared_ptr<RoundTripper> r,
                                                        const std::string& accessToken) {
  // The constructor checks nothing, and roundTrip calls through `r_` without a test.
  if (!r) return fail("RoundTripper is empty");
  if (accessToken.empty()) return fail("empty accessToken");
  return std::make_shared<AuthTransport>(std::move(r), accessToken);
}

}  // namespace kiv::net
