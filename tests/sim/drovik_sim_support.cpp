#include <httplib.h>

#include <string>

#include "sim/drovik_sim.hpp"

// Endpoints that exist only in the simulator, for tests of the HTTP layer.
namespace kiv::sim {

void registerSimSupportRoutes(SimRouter& router) {
  // /sim/redirect/<n> answers with a relative redirect to /sim/redirect/<n-1>;
  // /sim/redirect/0 is the end of the chain.
  auto redirect = [](const httplib::Request& request, httplib::Response& response) {
    int left = std::stoi(request.matches[1]);
    if (left == 0) {
      response.set_content("arrived", "text/plain");
      return;
    }
    response.status = request.has_param("status") ? std::stoi(request.get_param_value("status")) : 302;
    std::string location = "/sim/redirect/" + std::to_string(left - 1);
    if (request.has_param("status")) location += "?status=" + request.get_param_value("status");
    response.set_header("Location", location);
  };
  router.get(R"(/sim/redirect/(\d+))", redirect);
  router.post(R"(/sim/redirect/(\d+))", redirect);
  router.put(R"(/sim/redirect/(\d+))", redirect);

  // /sim/echo answers with the request's body, or "?size=<n>" bytes of "x",
  // as "?type=<content type>".
  auto echo = [](const httplib::Request& request, httplib::Response& response) {
    std::string body = request.has_param("size")
                           ? std::string(std::stoul(request.get_param_value("size")), 'x')
                           : request.body;
    // A text type makes the server compress the reply when the client accepts gzip.
    std::string type =
        request.has_param("type") ? request.get_param_value("type") : "application/octet-stream";
    response.set_content(body, type.c_str());
  };
  router.get("/sim/echo", echo);
  router.post("/sim/echo", echo);
  router.put("/sim/echo", echo);
  router.del("/sim/echo", echo);
}

}  // namespace kiv::sim
