#include <httplib.h>
#include <pugixml.hpp>

#include "sim/drovik_sim_registration.hpp"

// The administrative extension service: Drovik's AMQP settings, extension
// services with their API filters, enabling and deleting them.
namespace kiv::sim {
namespace {

constexpr const char* kExtensionNamespace = "http://www.tarsel.com/drovik/extension/v1.5";
constexpr const char* kServiceType = "application/vnd.tarsel.admin.service+xml";
constexpr const char* kFilterType = "application/vnd.tarsel.admin.apiFilter+json";

// The path has to match the patterns of the PUT and DELETE routes below, since clients follow this
// link to change or delete the service.
std::string serviceHref(const httplib::Request& request, const SimExtension& ext) {
  return baseUrlOf(request) + "/api/admin/extension/service/" + ext.id;
}

bool checkServiceContentType(const httplib::Request& request, httplib::Response& response) {
  // Compares the start of the header, so parameters such as ";version=34.0" may follow the type. A
  // missing header reads as an empty string and gets 415.
  if (request.get_header_value("Content-Type").starts_with(kServiceType)) return true;
  sendXmlError(response, 415, "UNSUPPORTED_MEDIA_TYPE", "Expected " + std::string(kServiceType));
  return false;
}

// Reads a "Service" document into `ext`; an error text when it is unusable.
std::string readService(const std::string& body, SimExtension& ext) {
  // Fields are written to `ext` as they are read, so after an error it may be half changed.
  // Callers therefore pass an object they can throw away.
  pugi::xml_document document;
  if (!document.load_buffer(body.data(), body.size())) return "The request body is not XML.";
  pugi::xml_node root = document.document_element();
  // Element names are compared without their prefix, so both "Service" and "x:Service" are
  // accepted.
  if (xmlLocalName(root.name()) != "Service") return "Expected a Service document.";
  ext.name = root.attribute("name").value();
  ext.nameSpace = xmlChild(root, "Namespace").text().get();
  // An absent element yields a null node whose text is "", so a document without Enabled is
  // refused by the check that follows.
  std::string enabled = xmlChild(root, "Enabled").text().get();
  if (enabled != "true" && enabled != "false") return "Enabled must be true or false.";
  ext.enabled = enabled == "true";
  // Unlike Enabled, this element is optional: a missing one, or a text other than "true", means
  // false.
  ext.authorizationEnabled = std::string(xmlChild(root, "AuthorizationEnabled").text().get()) == "true";
  ext.routingKey = xmlChild(root, "RoutingKey").text().get();
  ext.exchange = xmlChild(root, "Exchange").text().get();
  // Gives 0 when the element is missing or its text does not start with a number.
  ext.priority = xmlChild(root, "Priority").text().as_llong();
  // The document replaces the filters as a whole. On a PUT `ext` starts as a copy of the stored
  // service, and without this its old patterns would stay in front of the new ones; a document
  // without ApiFilters leaves none.
  ext.apiFilters.clear();
  for (pugi::xml_node filter : xmlChild(root, "ApiFilters").children()) {
    if (xmlLocalName(filter.name()) == "ApiFilter")
      ext.apiFilters.push_back(xmlChild(filter, "UrlPattern").text().get());
  }
  if (ext.name.empty() || ext.nameSpace.empty()) return "A service needs a name and a namespace.";
  return "";
}

void sendService(httplib::Response& response, int status, const httplib::Request& request,
                 const SimExtension& ext) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("Service");
  root.append_attribute("xmlns") = kExtensionNamespace;
  root.append_attribute("name") = ext.name.c_str();
  // pugixml copies the text it is assigned, so the temporary string may go away at the end of the
  // statement.
  root.append_attribute("id") = ("urn:ostrel:service:" + ext.id).c_str();
  root.append_attribute("href") = serviceHref(request, ext).c_str();
  root.append_attribute("type") = kServiceType;
  root.append_child("Namespace").text() = ext.nameSpace.c_str();
  // A bool is written as "true" or "false", the two texts readService accepts for this element.
  root.append_child("Enabled").text() = ext.enabled;
  root.append_child("AuthorizationEnabled").text() = ext.authorizationEnabled;
  root.append_child("RoutingKey").text() = ext.routingKey.c_str();
  root.append_child("Priority").text() = ext.priority;
  root.append_child("Exchange").text() = ext.exchange.c_str();
  sendXml(response, status, document, std::string(kServiceType) + ";version=34.0");
}

}  // namespace

void registerExtensionRoutes(SimRouter& router) {
  DrovikState& state = router.state();
  // Creates the registration state while the routes are being set up, so its roles have their ids
  // before the first request. The returned reference isn't needed here.
  registration(state);

  router.get("/api/admin/extension/settings/amqp", [&state](const httplib::Request& request,
                                                            httplib::Response& response) {
    // checkSession reads shared state and expects this mutex to be held, so the lock comes before
    // the checks.
    std::lock_guard lock(state.mutex);
    if (!checkSession(state, request, response, true) || !checkAccept(request, response, kXmlAccept, true))
      return;
    const SimAmqpSettings& amqp = registration(state).amqp;
    pugi::xml_document document;
    pugi::xml_node root = document.append_child("AmqpSettings");
    root.append_attribute("xmlns") = kExtensionNamespace;
    root.append_attribute("type") = "application/vnd.tarsel.admin.amqpSettings+xml";
    // The first entry spells out std::pair, which fixes the element type; the braced entries after
    // it are converted to that type. The settings hold no password, so AmqpPassword is sent as an
    // empty element.
    for (const auto& [name, value] : {std::pair{"AmqpHost", amqp.host},
                                      {"AmqpPort", amqp.port},
                                      {"AmqpUsername", amqp.username},
                                      {"AmqpPassword", std::string()},
                                      {"AmqpExchange", amqp.exchange},
                                      {"AmqpVHost", amqp.vhost},
                                      {"AmqpUseSSL", amqp.useSsl},
                                      {"AmqpSslAcceptAll", amqp.sslAcceptAll},
                                      {"AmqpPrefix", amqp.prefix}}) {
      root.append_child(name).text() = value.c_str();
    }
    sendXml(response, 200, document, "application/vnd.tarsel.admin.amqpSettings+xml;version=34.0");
  });

  router.get("/api/admin/extension/service/query", [&state](const httplib::Request& request,
                                                            httplib::Response& response) {
    std::lock_guard lock(state.mutex);
    if (!checkSession(state, request, response, true) || !checkAccept(request, response, kXmlAccept, true))
      return;
    RegistrationState& reg = registration(state);
    pugi::xml_document document;
    pugi::xml_node root = document.append_child("QueryResultRecords");
    root.append_attribute("xmlns") = "http://www.tarsel.com/drovik/v1.5";
    root.append_attribute("name") = "adminService";
    // The reply isn't paged: the total equals the number of records that follow.
    root.append_attribute("total") = reg.extensions.size();
    for (const SimExtension& ext : reg.extensions) {
      pugi::xml_node record = root.append_child("AdminServiceRecord");
      record.append_attribute("enabled") = ext.enabled;
      record.append_attribute("exchange") = ext.exchange.c_str();
      record.append_attribute("name") = ext.name.c_str();
      record.append_attribute("namespace") = ext.nameSpace.c_str();
      record.append_attribute("routingKey") = ext.routingKey.c_str();
      // The record has no id attribute; a client finds the id as the last segment of this link.
      record.append_attribute("href") = serviceHref(request, ext).c_str();
    }
    sendXml(response, 200, document, "application/vnd.tarsel.drovik.query.records+xml;version=34.0");
  });

  router.post("/api/admin/extension/service", [&state](const httplib::Request& request,
                                                       httplib::Response& response) {
    std::lock_guard lock(state.mutex);
    if (!checkSession(state, request, response, true) || !checkAccept(request, response, kXmlAccept, true) ||
        !checkServiceContentType(request, response)) {
      return;
    }
    RegistrationState& reg = registration(state);
    SimExtension ext;
    ext.id = state.newId();
    // An empty text from readService means success. On an error the local `ext` is dropped and the
    // stored list stays as it was.
    if (std::string error = readService(request.body, ext); !error.empty()) {
      sendXmlError(response, 400, "BAD_REQUEST", error);
      return;
    }
    // Name and namespace form the key together, so the same name in another namespace is accepted.
    for (const SimExtension& other : reg.extensions) {
      if (other.name == ext.name && other.nameSpace == ext.nameSpace) {
        sendXmlError(response, 400, "DUPLICATE_NAME", "The service " + ext.name + " already exists.");
        return;
      }
    }
    // Adding to the vector may move its elements, so a pointer from extensionById must not be kept
    // past the lock under which it was obtained.
    reg.extensions.push_back(ext);
    sendService(response, 201, request, ext);
  });

  router.put("/api/admin/extension/service/([a-z0-9-]+)", [&state](const httplib::Request& request,
                                                                   httplib::Response& response) {
    std::lock_guard lock(state.mutex);
    if (!checkSession(state, request, response, true) || !checkAccept(request, response, kXmlAccept, true) ||
        !checkServiceContentType(request, response)) {
      return;
    }
    SimExtension* ext = registration(state).extensionById(request.matches[1]);
    if (ext == nullptr) {
      sendXmlError(response, 404, "RESOURCE_NOT_FOUND", "No service with that id.");
      return;
    }
    // Works on a copy, so a document refused halfway leaves the stored service intact. What
    // readService doesn't set, such as the id, the vendor and the topics, carries over from the
    // old value.
    SimExtension changed = *ext;
    if (std::string error = readService(request.body, changed); !error.empty()) {
      sendXmlError(response, 400, "BAD_REQUEST", error);
      return;
    }
    *ext = changed;
    sendService(response, 200, request, *ext);
  });

  router.del("/api/admin/extension/service/([a-z0-9-]+)", [&state](const httplib::Request& request,
                                                                   httplib::Response& response) {
    std::lock_guard lock(state.mutex);
    if (!checkSession(state, request, response, true) || !checkAccept(request, response, kXmlAccept, true))
      return;
    RegistrationState& reg = registration(state);
    SimExtension* ext = reg.extensionById(request.matches[1]);
    if (ext == nullptr) {
      sendXmlError(response, 404, "RESOURCE_NOT_FOUND", "No service with that id.");
      return;
    }
    // Deletion takes two steps for an enabled service: a PUT with Enabled set to false, then the
    // DELETE.
    if (ext->enabled) {
      sendXmlError(response, 400, "BAD_REQUEST", "The service must be disabled before it is deleted.");
      return;
    }
    // `ext` points into this vector and must not be used after the erase.
    std::erase_if(reg.extensions, [&](const SimExtension& e) { return e.id == request.matches[1]; });
    response.status = 200;
  });

  router.post(
      "/api/admin/extension/service/([a-z0-9-]+)/apifilters",
      [&state](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(state.mutex);
        // The last argument, false, makes both checks answer with JSON errors, unlike the XML
        // calls above.
        if (!checkSession(state, request, response, false) ||
            !checkAccept(request, response, std::string(kFilterType) + ";version=", false)) {
          return;
        }
        if (!request.get_header_value("Content-Type").starts_with(kFilterType)) {
          sendJsonError(response, 415, "UNSUPPORTED_MEDIA_TYPE", "Expected " + std::string(kFilterType));
          return;
        }
        SimExtension* ext = registration(state).extensionById(request.matches[1]);
        if (ext == nullptr) {
          sendJsonError(response, 404, "RESOURCE_NOT_FOUND", "No service with that id.");
          return;
        }
        // With exceptions turned off, malformed text gives a discarded value, which is not an
        // object and so ends in the 400 below.
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        // The order matters: contains() comes before the [] access, which would otherwise insert a
        // null member, and the type is tested before get() converts to a string, which throws on
        // other types.
        if (!body.is_object() || !body.contains("urlPattern") || !body["urlPattern"].is_string() ||
            body["urlPattern"].get<std::string>().empty()) {
          sendJsonError(response, 400, "BAD_REQUEST", "An API filter needs a urlPattern.");
          return;
        }
        ext->apiFilters.push_back(body["urlPattern"].get<std::string>());
        // The filter's id is made for this reply alone; the service stores just the pattern.
        sendJson(response, 201,
                 {{"id", "urn:ostrel:apiFilter:" + state.newId()}, {"urlPattern", ext->apiFilters.back()}},
                 std::string(kFilterType) + ";version=35.0");
      });
}

}  // namespace kiv::sim
