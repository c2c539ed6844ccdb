#include "amqp/register.hpp"

#include "drovik/extension.hpp"
#include "log/log.hpp"

namespace kiv::amqp {

Result<std::string> RegiesterAMQP(const drovik::DrovikSession& session, const std::string& exchange,
                                  const std::string& routeKey) {
  auto existing = drovik::QueryKivExtension(session);
  if (!existing) return fail(existing.error());
  if (!existing->href.empty()) {
    log::info("Found the extension of KIV", {{"Href", existing->href}});
    log::info("Try to delete the existing extension");
    if (auto deleted = drovik::DeleteKivExtension(session, existing->href.bytes(), existing->enabled,
                                                  exchange, routeKey);
        !deleted) {
      return fail(deleted.error());
    }
  }
  return drovik::CreateKivExtension(session, exchange, routeKey);
}

}  // namespace kiv::amqp
