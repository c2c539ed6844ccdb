#include <httplib.h>

#include "sim/drovik_sim.hpp"
#include "util/base64.hpp"

// The provider login of the Cloud API.
namespace kiv::sim {

void registerSessionRoutes(SimRouter& router) {
  DrovikState& state = router.state();
  router.post("/cloudapi/1.0.0/sessions/provider", [&state](const httplib::Request& request,
                                                            httplib::Response& response) {
    if (!request.get_header_value("Accept").starts_with("application/json;version=")) {
      sendJsonError(response, 406, "NOT_ACCEPTABLE",
                    "The request has invalid accept header: missing version");
      return;
    }
    std::string authorization = request.get_header_value("Authorization");
    // Drops the six characters of "Basic ". Another scheme leaves the credentials empty, so no
    // colon is found and the login ends in the 401 below.
    std::string credentials =
        authorization.starts_with("Basic ") ? base64Decode(authorization.substr(6)).data : std::string();
    // Splits at the first colon, so a password may contain more: "joe:a:b" gives the login "joe"
    // and the password "a:b".
    size_t colon = credentials.find(':');
    std::string login = credentials.substr(0, colon);
    std::string password = colon == std::string::npos ? "" : credentials.substr(colon + 1);

    std::lock_guard lock(state.mutex);
    auto user = state.users.find(login);
    // The end() test must come before the password comparison, which dereferences the iterator.
    if (colon == std::string::npos || user == state.users.end() || user->second.password != password) {
      sendJsonError(response, 401, "UNAUTHORIZED", "Invalid credentials");
      return;
    }
    if (user->second.org != "System") {
      sendJsonError(response, 401, "UNAUTHORIZED", "This user can't log in to the provider");
      return;
    }
    // Two fresh ids are joined and their hyphens removed.
    std::string token = state.newId() + state.newId();
    std::erase(token, '-');
    state.tokens[token] = login;
    const DrovikUser& u = user->second;
    std::string orgId = state.orgIds[u.org];
    nlohmann::ordered_json reply = {
        {"id", "urn:ostrel:session:" + state.newId()},
        {"site", "urn:ostrel:site:" + state.siteId},
        {"user", {{"name", u.name}, {"id", "urn:ostrel:user:" + u.id}}},
        {"org", {{"name", u.org}, {"id", "urn:ostrel:org:" + orgId}}},
        {"location", orgId + "@" + state.siteId},
        {"roles", u.roles},
        {"roleRefs", nlohmann::ordered_json::array()},
        {"sessionIdleTimeoutMinutes", 30},
    };
    response.set_header("X-Tarsel-Ostrel-Access-Token", token);
    sendJson(response, 200, reply);
  });
}

}  // namespace kiv::sim
