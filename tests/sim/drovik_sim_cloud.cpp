#include <httplib.h>

#include "sim/drovik_sim_registration.hpp"

// Cloud API extensions reached over MQTT, and their tokens.
namespace kiv::sim {
namespace {

constexpr const char* kCloudJsonType = "application/json;version=35.0";

// Each inner list is a string and a value, which makes nlohmann build an object rather than an
// array; ordered_json keeps the members in this order.
nlohmann::ordered_json extensionJson(const SimExtension& ext) {
  return {{"name", ext.name},
          {"id", ext.urn()},
          {"version", ext.version},
          {"vendor", ext.vendor},
          {"priority", ext.priority},
          {"enabled", ext.enabled},
          {"authorizationEnabled", ext.authorizationEnabled},
          {"description", ext.description},
          {"mqttTopics", {{"monitor", ext.monitorTopic}, {"respond", ext.respondTopic}}}};
}

// On false the error reply is already written, so the caller must simply return.
bool checkJsonBody(const httplib::Request& request, httplib::Response& response, nlohmann::json& body) {
  // A prefix test, so that parameters such as ";version=35.0" may follow; a missing header reads
  // as "" and gets the 415.
  if (!request.get_header_value("Content-Type").starts_with("application/json")) {
    sendJsonError(response, 415, "UNSUPPORTED_MEDIA_TYPE", "Expected application/json");
    return false;
  }
  // The last argument turns parse exceptions off: malformed text yields a discarded value, which
  // is not an object and so gets the same 400 as an array or a number.
  body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object()) {
    sendJsonError(response, 400, "BAD_REQUEST", "The request body is not a JSON object.");
    return false;
  }
  return true;
}

// Gives "" both for an absent member and for one that is not a string, so callers need only test
// for empty.
std::string text(const nlohmann::json& body, const char* key) {
  auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : "";
}

// Reads the fields a client may set; an error text when it is unusable.
std::string readExtension(const nlohmann::json& body, SimExtension& ext) {
  ext.name = text(body, "name");
  ext.version = text(body, "version");
  ext.vendor = text(body, "vendor");
  ext.description = text(body, "description");
  // An absent member takes the default, not its earlier value, so a PUT without "enabled" disables
  // the extension.
  ext.priority = body.value("priority", std::int64_t{0});
  ext.enabled = body.value("enabled", false);
  ext.authorizationEnabled = body.value("authorizationEnabled", false);
  if (ext.name.empty() || ext.version.empty() || ext.vendor.empty()) {
    return "An extension needs a name, a version and a vendor.";
  }
  return "";
}

}  // namespace

void registerCloudExtensionRoutes(SimRouter& router) {
  DrovikState& state = router.state();
  registration(state);

  router.get("/cloudapi/extensions/api", [&state](const httplib::Request& request,
                                                  httplib::Response& response) {
    std::lock_guard lock(state.mutex);
    if (!checkJsonCall(state, request, response)) return;
    size_t pageSize = request.has_param("pageSize") ? std::stoul(request.get_param_value("pageSize")) : 25;
    size_t page = request.has_param("page") ? std::stoul(request.get_param_value("page")) : 1;
    std::vector<const SimExtension*> cloud;
    for (const SimExtension& ext : registration(state).extensions) {
      if (ext.cloud) cloud.push_back(&ext);
    }
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (size_t i = (page - 1) * pageSize; i < cloud.size() && i < page * pageSize; ++i) {
      values.push_back(extensionJson(*cloud[i]));
    }
    sendJson(response, 200,
             {{"resultTotal", cloud.size()},
              {"pageCount", pageSize == 0 ? 0 : (cloud.size() + pageSize - 1) / pageSize},
              {"page", page},
              {"pageSize", pageSize},
              {"associations", nullptr},
              {"values", values}},
             kCloudJsonType);
  });

  router.post("/cloudapi/extensions/api", [&state](const httplib::Request& request,
                                                   httplib::Response& response) {
    std::lock_guard lock(state.mutex);
    nlohmann::json body;
    if (!checkJsonCall(state, request, response) || !checkJsonBody(request, response, body)) return;
    RegistrationState& reg = registration(state);
    SimExtension ext;
    ext.cloud = true;
    ext.id = state.newId();
    if (std::string error = readExtension(body, ext); !error.empty()) {
      sendJsonError(response, 400, "BAD_REQUEST", error);
      return;
    }
    if (reg.extensionByUrn(ext.urn()) != nullptr) {
      sendJsonError(response, 400, "DUPLICATE_NAME", "The extension " + ext.urn() + " already exists.");
      return;
    }
    ext.nameSpace = ext.vendor;
    std::string topic = "ostrel/extensions/" + ext.vendor + "/" + ext.name + "/" + ext.version;
    ext.monitorTopic = topic + "/ext";
    ext.respondTopic = topic + "/respond";
    reg.extensions.push_back(ext);
    std::string base = baseUrlOf(request);
    response.set_header("Link", "<" + base + "/cloudapi/extensions/api/" + ext.urn() +
                                    ">;rel=\"edit\";type=\"application/json\"");
    response.set_header("Link", "<" + base + "/api/admin/extension/service/" + ext.id +
                                    ">;rel=\"alternate\";type=\"application/vnd.tarsel.admin.service+xml\"");
    nlohmann::ordered_json reply = extensionJson(ext);
    for (const auto& [pointer, text] : reg.createdExtensionReplyTexts) {
      reply[nlohmann::ordered_json::json_pointer(pointer)] = text;
    }
    sendJson(response, 201, reply, kCloudJsonType);
  });

  router.put("/cloudapi/extensions/api/(.+)", [&state](const httplib::Request& request,
                                                       httplib::Response& response) {
    std::lock_guard lock(state.mutex);
    nlohmann::json body;
    if (!checkJsonCall(state, request, response) || !checkJsonBody(request, response, body)) return;
    SimExtension* ext = registration(state).extensionByUrn(request.matches[1]);
    if (ext == nullptr) {
      sendJsonError(response, 404, "RESOURCE_NOT_FOUND", "No extension " + request.matches[1].str());
      return;
    }
    SimExtension changed = *ext;
    if (std::string error = readExtension(body, changed); !error.empty() || changed.urn() != ext->urn()) {
      sendJsonError(response, 400, "BAD_REQUEST",
                    error.empty() ? "The extension's identity cannot change." : error);
      return;
    }
    *ext = changed;
    sendJson(response, 200, extensionJson(*ext), kCloudJsonType);
  });

  router.del("/cloudapi/extensions/api/(.+)", [&state](const httplib::Request& request,
                                                       httplib::Response& response) {
    std::lock_guard lock(state.mutex);
    if (!checkJsonCall(state, request, response)) return;
    RegistrationState& reg = registration(state);
    SimExtension* ext = reg.extensionByUrn(request.matches[1]);
    if (ext == nullptr) {
      sendJsonError(response, 404, "RESOURCE_NOT_FOUND", "No extension " + request.matches[1].str());
      return;
    }
    if (ext->enabled) {
      sendJsonError(response, 400, "BAD_REQUEST", "The extension must be disabled before it is deleted.");
      return;
    }
    std::string id = ext->id;
    std::erase_if(reg.extensions, [&](const SimExtension& e) { return e.id == id; });
    response.status = 204;
  });

  router.post(
      "/cloudapi/1.0.0/tokens", [&state](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(state.mutex);
        nlohmann::json body;
        if (!checkJsonCall(state, request, response) || !checkJsonBody(request, response, body)) return;
        RegistrationState& reg = registration(state);
        if (text(body, "type") != "EXTENSION" || reg.extensionByUrn(text(body, "extensionId")) == nullptr) {
          sendJsonError(response, 400, "BAD_REQUEST", "An extension token needs an existing extensionId.");
          return;
        }
        std::string token = state.newId() + state.newId();
        std::erase(token, '-');
        reg.extensionTokens[token] = text(body, "extensionId");
        sendJson(response, 200,
                 {{"id", "urn:ostrel:token:" + state.newId()},
                  {"name", text(body, "name")},
                  {"token", token},
                  {"expirationDate", nullptr},
                  {"type", "EXTENSION"},
                  {"extensionId", text(body, "extensionId")}},
                 kCloudJsonType);
      });
}

}  // namespace kiv::sim
