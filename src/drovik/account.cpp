#include "drovik/account.hpp"

#include <fmt/format.h>

#include "drovik/documents.hpp"
#include "drovik/request.hpp"
#include "log/log.hpp"
#include "net/http_helpers.hpp"
#include "util/peer_xml.hpp"

namespace kiv::drovik {

const Error CreateServiceAccountError("Create Service Account Failed.");

namespace {

// "?filter=(name==*<name>*)&filterEncoded=true": Drovik's query service
// matches the name anywhere, so callers pick the exact name themselves.
std::string nameQuery(const std::string& name) {
  // The name is put into the expression first and the result is escaped as one value: for the name
  // "sa" the text before escaping is (name==*sa*).
  return fmt::format("?filter={}&filterEncoded={}", queryEscape(fmt::format("(name==*{}*)", name)),
                     queryEscape("true"));
}

Result<net::Request> xmlRequest(std::string method, std::string url, std::string body = "") {
  return newRequest(std::move(method), std::move(url), {{"Accept", kAcceptXml}}, std::move(body));
}

}  // namespace

std::string buildUserDocument(UserDocumentOrder order, const std::string& saUser, const std::string& saPass,
                              const std::string& roleHref) {
  std::string enabled = xmlElement("root:IsEnabled", "true");
  std::string quotas = xmlElement("root:StoredVmQuota", "0") + xmlElement("root:DeployedVmQuota", "0");
  std::string role = xmlElement("root:Role", "", {{"href", roleHref}, {"type", ""}});
  std::string password = xmlElement("root:Password", saPass);
  // Both orders hold the same elements and differ only in where the quotas stand: before role and
  // password on creation, after them on update. The parts are already escaped markup, so they are
  // joined as they are; passing them through xmlElement as text would escape their angle brackets.
  std::string children = order == UserDocumentOrder::Create ? enabled + quotas + role + password
                                                            : enabled + role + password + quotas;
  return xmlStartTag("root:User", {{"xmlns:root", kCoreXmlNamespace}, {"name", saUser}}) + children +
         xmlEndTag("root:User");
}

Result<DrovikUser> GetDrovikUser(const DrovikSession& session, const std::string& userName) {
  auto response =
      send(session,
           withBudget(xmlRequest("GET", session.URL + "/api/admin/users/query" + nameQuery(userName)),
                      net::budget::kQueryPage),
           "GetDrovikUser");
  if (!response) return fail(response.error());
  if (response->bodyReadFailed) return fail(response->bodyError);
  auto document = XmlDocument::parse(response->document(), "QueryResultRecords");
  if (!document) return fail(document.error());
  for (pugi::xml_node record : xmlChildren(document->root(), "UserRecord")) {
    if (xmlAttribute(record, "name") != userName) continue;
    return DrovikUser{.Username = xmlAttribute(record, "name"),
                      .RoleName = xmlAttribute(record, "roleNames"),
                      .XMLNamespace = PeerText(document->root().attribute("xmlns").value()),
                      .Href = xmlAttribute(record, "href")};
  }
  return fail("can't find Drovik user");
}

Result<std::string> GetRoleHerfByName(const DrovikSession& session, const PeerText& roleName) {
  Error notFound(fmt::format("can't find role by {}", roleName));
  auto response =
      send(session,
           withBudget(xmlRequest("GET", session.URL + "/api/admin/roles/query" + nameQuery(roleName.bytes())),
                      net::budget::kQueryPage));
  if (!response) return fail(response.error());
  log::info("Get role herf by name", {{"resp.StatusCode", response->status}});
  if (response->status != 200) {
    net::logResponseAndClose("Get role herf with issue", *response);
    return fail(notFound);
  }
  if (response->bodyReadFailed) return fail(response->bodyError);
  auto document = XmlDocument::parse(response->document(), "QueryResultRecords");
  if (!document) return fail(document.error());
  for (pugi::xml_node record : xmlChildren(document->root(), "RoleRecord")) {
    const PeerText name = xmlAttribute(record, "name");
    log::info("GetRoleHerfByName", {{"RoleName", name}});
    if (name == roleName) return xmlAttribute(record, "href").bytes();
  }
  return fail(notFound);
}

Status CreateServiceAccount(const DrovikSession& session, const std::string& saUser,
                            const std::string& saPass) {
  auto roleHref = GetRoleHerfByName(session, PeerText(kServiceRoleName));
  if (!roleHref) {
    log::info("CreateServiceAccount, GetRoleHerfByName",
              {{"Can't find the Lumtra-Service role when creating service account, and use the default role",
                "'System Administrator'"}});
    roleHref = GetRoleHerfByName(session, PeerText(kFallbackRoleName));
    if (!roleHref) return fail(roleHref.error());
  }

  auto response = send(session,
                       xmlRequest("POST", session.URL + "/api/admin/org/" + session.OrgID + "/users",
                                  buildUserDocument(UserDocumentOrder::Create, saUser, saPass, *roleHref)),
                       "CreateServiceAccount, CreateUser");
  if (!response) return fail(response.error());
  log::info("CreateServiceAccount", {{"resp.code", response->status}});
  if (response->status == 201) return {};

  if (response->bodyReadFailed) return fail(response->bodyError);
  pugi::xml_document reply;
  auto loaded = loadPeerXml(reply, response->document());
  if (!loaded) return fail(loaded.error());
  if (!*loaded || !reply.document_element()) {
    return fail(CreateServiceAccountError);
  }
  const PeerText message = xmlAttribute(reply.document_element(), "message");
  // An error without a reason still has to read as one.
  return fail(message.empty() ? CreateServiceAccountError : Error(fmt::format("{}", message)));
}

Status UpdateServiceAccount(const DrovikSession& session, const std::string& saUser,
                            const std::string& saPass) {
  auto user = GetDrovikUser(session, saUser);
  if (!user) return fail(user.error());
  // The href goes back to Drovik as it came.
  const std::string& href = user->Href.bytes();
  if (auto usable = checkReplyURL(session, href); !usable) return usable;
  auto roleHref = GetRoleHerfByName(session, user->RoleName);
  if (!roleHref) return fail(roleHref.error());

  auto response =
      send(session,
           xmlRequest("PUT", href, buildUserDocument(UserDocumentOrder::Update, saUser, saPass, *roleHref)),
           "Update service account");
  if (!response) return fail(response.error());
  log::info("UpdateServiceAccount", {{"resp.code", response->status}});
  if (response->status != 200) net::logResponseAndClose("Update service account", *response);
  return {};
}

}  // namespace kiv::drovik
