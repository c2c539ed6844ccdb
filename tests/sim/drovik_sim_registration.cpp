#include "sim/drovik_sim_registration.hpp"

#include <httplib.h>
#include <pugixml.hpp>

#include <sstream>

// Shared parts of the registration areas (accounts, extensions, Cloud API
// extensions, UI plugins).
namespace kiv::sim {

// The result points into the vector, so it holds only until an element is added or erased.
SimExtension* RegistrationState::extensionById(const std::string& id) {
  for (SimExtension& ext : extensions) {
    if (ext.id == id) return &ext;
  }
  return nullptr;
}

SimExtension* RegistrationState::extensionByUrn(const std::string& urn) {
  for (SimExtension& ext : extensions) {
    // The cloud flag is needed because urn() builds a text for any service, also for one without
    // vendor and version.
    if (ext.cloud && ext.urn() == urn) return &ext;
  }
  return nullptr;
}

SimUiPlugin* RegistrationState::pluginById(const std::string& id) {
  for (SimUiPlugin& plugin : plugins) {
    if (plugin.id == id) return &plugin;
  }
  return nullptr;
}

std::string_view xmlLocalName(std::string_view name) {
  // For "x:Service" the colon is at 1 and the result starts at 2, "Service". The view refers to
  // the caller's characters and must not outlive them.
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node xmlChild(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node node : parent.children()) {
    if (node.type() == pugi::node_element && xmlLocalName(node.name()) == name) return node;
  }
  // A null node is safe to chain on in pugixml: its text reads as "" and it has no children, so
  // callers need no test for a missing element.
  return {};
}

RegistrationState& registration(DrovikState& state) {
  if (!state.registrationState) {
    state.registrationState = std::make_shared<RegistrationState>();
    // The default roles start with empty ids. They are filled in here, once, so they stay the same
    // for the simulator's lifetime.
    for (SimRole& role : state.registrationState->roles) role.id = state.newId();
  }
  return *state.registrationState;
}

std::string baseUrlOf(const httplib::Request& request) {
  // Uses the Host header, so links lead back to the address and port the client itself used.
  return std::string(request.ssl != nullptr ? "https://" : "http://") + request.get_header_value("Host");
}

bool checkSession(DrovikState& state, const httplib::Request& request, httplib::Response& response,
                  bool xml) {
  if (state.sessionOf(request)) return true;
  if (xml)
    sendXmlError(response, 401, "UNAUTHORIZED", "Authentication required.");
  else
    sendJsonError(response, 401, "UNAUTHORIZED", "Authentication required.");
  return false;
}

bool checkAccept(const httplib::Request& request, httplib::Response& response, const std::string& prefix,
                 bool xml) {
  if (request.get_header_value("Accept").starts_with(prefix)) return true;
  std::string message = "The request has invalid accept header: " + request.get_header_value("Accept");
  if (xml)
    sendXmlError(response, 406, "NOT_ACCEPTABLE", message);
  else
    sendJsonError(response, 406, "NOT_ACCEPTABLE", message);
  return false;
}

bool checkJsonCall(DrovikState& state, const httplib::Request& request, httplib::Response& response) {
  // Stops at the first failure, so a request with neither a session nor a proper Accept header
  // gets the 401.
  return checkSession(state, request, response, false) &&
         checkAccept(request, response, "application/json;version=", false);
}

void sendXml(httplib::Response& response, int status, const pugi::xml_document& document,
             const std::string& contentType) {
  std::ostringstream out;
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  response.status = status;
  response.set_content(out.str(), contentType.c_str());
}

void sendXmlError(httplib::Response& response, int status, const std::string& minorErrorCode,
                  const std::string& message) {
  pugi::xml_document document;
  pugi::xml_node error = document.append_child("Error");
  error.append_attribute("xmlns") = "http://www.tarsel.com/drovik/v1.5";
  error.append_attribute("minorErrorCode") = minorErrorCode.c_str();
  error.append_attribute("message") = message.c_str();
  // The HTTP status is repeated inside the document.
  error.append_attribute("majorErrorCode") = status;
  sendXml(response, status, document, "application/vnd.tarsel.drovik.error+xml;version=34.0");
}

}  // namespace kiv::sim
