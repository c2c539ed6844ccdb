#pragma once

#include <string>

#include "drovik/session.hpp"
#include "util/error.hpp"

namespace kiv::amqp {

// Replaces the product's registration in Drovik's extension service with one
// that publishes to `exchange` with `routeKey`, and gives the new extension's
// UUID. An existing registration is removed even when it is identical.
Result<std::string> RegiesterAMQP(const drovik::DrovikSession& session, const std::string& exchange,
                                  const std::string& routeKey);

}  // namespace kiv::amqp
