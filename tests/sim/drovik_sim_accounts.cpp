#include <httplib.h>
#include <pugixml.hpp>

#include "sim/drovik_sim_registration.hpp"

// Users and roles of the administrative API: the query service and the
// creation and update of users.
namespace kiv::sim {
namespace {

constexpr const char* kCoreNamespace = "http://www.tarsel.com/drovik/v1.5";

// The X of the query filter "(name==*X*)"; "" matches every name.
std::string nameFilter(const httplib::Request& request) {
  // An absent parameter reads as "", which fails the prefix test and so matches every name, as
  // does a filter of any other form.
  std::string filter = request.get_param_value("filter");
  if (!filter.starts_with("(name==") || !filter.ends_with(")")) return "";
  // The prefix takes 7 characters and the closing parenthesis one, hence size - 8: "(name==*adm*)"
  // has 13, so 5 are taken from index 7, giving "*adm*" and, without its stars, "adm". Passing
  // both tests means at least 8 characters, so the subtraction cannot wrap.
  std::string pattern = filter.substr(7, filter.size() - 8);
  while (!pattern.empty() && pattern.front() == '*') pattern.erase(pattern.begin());
  while (!pattern.empty() && pattern.back() == '*') pattern.pop_back();
  return pattern;
}

// Starts the reply and returns its root, under which the caller puts one record per match. All
// matches go out at once, so the page is fixed at 1. The node is only a handle into `document`,
// which must outlive it.
pugi::xml_node queryResult(pugi::xml_document& document, const std::string& type, size_t total) {
  pugi::xml_node root = document.append_child("QueryResultRecords");
  root.append_attribute("xmlns") = kCoreNamespace;
  root.append_attribute("name") = type.c_str();
  root.append_attribute("page") = 1;
  root.append_attribute("pageSize") = 25;
  root.append_attribute("total") = total;
  return root;
}

// The bare id is the last segment, which the PUT route below captures to find the user.
std::string userHref(const httplib::Request& request, const DrovikUser& user) {
  return baseUrlOf(request) + "/api/admin/user/" + user.id;
}

std::string roleHref(const httplib::Request& request, const SimRole& role) {
  return baseUrlOf(request) + "/api/admin/role/" + role.id;
}

// Compares only what follows the last slash, so host and path do not matter and a bare id works
// too: ".../role/42" looks for "42". The result points into reg.roles and is null when no role has
// the id.
const SimRole* roleByHref(RegistrationState& reg, const std::string& href) {
  size_t slash = href.rfind('/');
  std::string id = slash == std::string::npos ? href : href.substr(slash + 1);
  for (const SimRole& role : reg.roles) {
    if (role.id == id) return &role;
  }
  return nullptr;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

void sendUser(httplib::Response& response, int status, const httplib::Request& request,
              const DrovikUser& user, const SimServiceUserDetails& details) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("User");
  root.append_attribute("xmlns") = kCoreNamespace;
  root.append_attribute("name") = user.name.c_str();
  // The attribute holds the id as a URN, while the href ends in the bare id that the PUT route
  // compares.
  root.append_attribute("id") = ("urn:ostrel:user:" + user.id).c_str();
  root.append_attribute("href") = userHref(request, user).c_str();
  root.append_attribute("type") = "application/vnd.tarsel.drovik.user+xml";
  root.append_child("IsEnabled").text() = details.enabled;
  root.append_child("StoredVmQuota").text() = details.storedVmQuota.c_str();
  root.append_child("DeployedVmQuota").text() = details.deployedVmQuota.c_str();
  pugi::xml_node role = root.append_child("Role");
  role.append_attribute("name") = joined(user.roles).c_str();
  sendXml(response, status, document, "application/vnd.tarsel.drovik.user+xml;version=34.0");
}

// Applies a "User" document to `user`; an error text when it is unusable.
std::string applyUserDocument(RegistrationState& reg, const std::string& body, DrovikUser& user,
                              SimServiceUserDetails& details, bool creating) {
  pugi::xml_document document;
  // An empty body fails here as well, because pugixml reports a document without a root element as
  // an error.
  if (!document.load_buffer(body.data(), body.size())) return "The request body is not XML.";
  pugi::xml_node root = document.document_element();
  if (xmlLocalName(root.name()) != "User") return "Expected a User document.";
  std::string name = root.attribute("name").value();
  if (name.empty()) return "The user needs a name.";
  // The name is half of the map key, so a changed one would leave the user filed under the old
  // "name@org".
  if (!creating && name != user.name) return "The user's name cannot change.";
  pugi::xml_node roleNode = xmlChild(root, "Role");
  // A missing Role or href reads as "", since pugixml lets null nodes and attributes be queried,
  // so the lookup needs no check before it.
  const SimRole* role = roleByHref(reg, roleNode.attribute("href").value());
  if (role == nullptr) return "The role does not exist.";
  pugi::xml_node password = xmlChild(root, "Password");
  // Applies to updates too: a PUT must carry the password again, even an unchanged one.
  if (!password || std::string(password.text().get()).empty()) return "A local user needs a password.";
  // Nothing can be refused from here on, so an error return leaves `user` and `details` as they
  // were.
  user.name = name;
  user.password = password.text().get();
  user.roles = {role->name};
  // Only the exact text "true" enables the user; a missing element gives false.
  details.enabled = std::string(xmlChild(root, "IsEnabled").text().get()) == "true";
  details.storedVmQuota = xmlChild(root, "StoredVmQuota").text().get();
  details.deployedVmQuota = xmlChild(root, "DeployedVmQuota").text().get();
  return "";
}

}  // namespace

void registerAccountRoutes(SimRouter& router) {
  DrovikState& state = router.state();
  registration(state);

  router.get("/api/admin/users/query", [&state](const httplib::Request& request,
                                                httplib::Response& response) {
    // Held until the reply is built, because `found` points into state.users.
    std::lock_guard lock(state.mutex);
    if (!checkSession(state, request, response, true) || !checkAccept(request, response, kXmlAccept, true))
      return;
    std::string pattern = nameFilter(request);
    std::vector<const DrovikUser*> found;
    for (const auto& [key, user] : state.users) {
      // An empty pattern is found at position 0 of every name, so a query without a usable filter
      // lists all users, in the map's key order.
      if (user.name.find(pattern) != std::string::npos) found.push_back(&user);
    }
    pugi::xml_document document;
    pugi::xml_node root = queryResult(document, "user", found.size());
    for (const DrovikUser* user : found) {
      pugi::xml_node record = root.append_child("UserRecord");
      record.append_attribute("deployedVMQuota") = 0;
      record.append_attribute("fullName") = "";
      record.append_attribute("isEnabled") = true;
      record.append_attribute("isLdapUser") = false;
      record.append_attribute("name") = user->name.c_str();
      record.append_attribute("roleNames") = joined(user->roles).c_str();
      record.append_attribute("storedVMQuota") = 0;
      record.append_attribute("href") = userHref(request, *user).c_str();
    }
    sendXml(response, 200, document, "application/vnd.tarsel.drovik.query.records+xml;version=34.0");
  });

  router.get("/api/admin/roles/query", [&state](const httplib::Request& request,
                                                httplib::Response& response) {
    std::lock_guard lock(state.mutex);
    if (!checkSession(state, request, response, true) || !checkAccept(request, response, kXmlAccept, true))
      return;
    RegistrationState& reg = registration(state);
    std::string pattern = nameFilter(request);
    std::vector<const SimRole*> found;
    for (const SimRole& role : reg.roles) {
      if (role.name.find(pattern) != std::string::npos) found.push_back(&role);
    }
    pugi::xml_document document;
    pugi::xml_node root = queryResult(document, "role", found.size());
    for (const SimRole* role : found) {
      pugi::xml_node record = root.append_child("RoleRecord");
      record.append_attribute("isReadOnly") = false;
      record.append_attribute("name") = role->name.c_str();
      record.append_attribute("href") = roleHref(request, *role).c_str();
    }
    sendXml(response, 200, document, "application/vnd.tarsel.drovik.query.records+xml;version=34.0");
  });

  router.post("/api/admin/org/([^/]+)/users", [&state](const httplib::Request& request,
                                                       httplib::Response& response) {
    std::lock_guard lock(state.mutex);
    if (!checkSession(state, request, response, true) || !checkAccept(request, response, kXmlAccept, true))
      return;
    std::string orgName;
    // orgIds is keyed by name, so finding an organisation by id means walking the map; an empty
    // orgName afterwards means no match.
    for (const auto& [name, id] : state.orgIds) {
      if (id == request.matches[1]) orgName = name;
    }
    if (orgName.empty()) {
      sendXmlError(response, 404, "RESOURCE_NOT_FOUND", "No organization with that id.");
      return;
    }
    RegistrationState& reg = registration(state);
    // The organisation comes from the path and the id is made here; the document supplies the
    // rest.
    DrovikUser user{.name = "", .org = orgName, .password = "", .roles = {}, .id = state.newId()};
    SimServiceUserDetails details;
    if (std::string error = applyUserDocument(reg, request.body, user, details, true); !error.empty()) {
      sendXmlError(response, 400, "BAD_REQUEST", error);
      return;
    }
    // The key can be built only once the document has supplied the name. The duplicate check must
    // come before the writes below, which would overwrite an existing user. The same name in two
    // organisations gives two keys and is allowed.
    std::string key = user.name + "@" + orgName;
    if (state.users.contains(key)) {
      sendXmlError(response, 400, "DUPLICATE_NAME", "The user " + user.name + " already exists.");
      return;
    }
    state.users[key] = user;
    reg.userDetails[key] = details;
    sendUser(response, 201, request, user, details);
  });

  router.put("/api/admin/user/([^/]+)", [&state](const httplib::Request& request,
                                                 httplib::Response& response) {
    std::lock_guard lock(state.mutex);
    if (!checkSession(state, request, response, true) || !checkAccept(request, response, kXmlAccept, true))
      return;
    for (auto& [key, user] : state.users) {
      if (user.id != request.matches[1]) continue;
      RegistrationState& reg = registration(state);
      // The document is applied to copies, and the stored user and details are replaced only once
      // it is accepted.
      DrovikUser changed = user;
      SimServiceUserDetails details = reg.userDetails[key];
      if (std::string error = applyUserDocument(reg, request.body, changed, details, false); !error.empty()) {
        sendXmlError(response, 400, "BAD_REQUEST", error);
        return;
      }
      user = changed;
      reg.userDetails[key] = details;
      sendUser(response, 200, request, user, details);
      return;
    }
    // Reached only when no user has the id, since a match returns from inside the loop.
    sendXmlError(response, 404, "RESOURCE_NOT_FOUND", "No user with that id.");
  });
}

}  // namespace kiv::sim
