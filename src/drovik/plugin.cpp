#include "drovik/plugin.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>

#include "drovik/account.hpp"
#include "drovik/documents.hpp"
#include "drovik/plugin_package.hpp"
#include "drovik/request.hpp"
#include "log/log.hpp"
#include "net/http_helpers.hpp"
#include "net/masking.hpp"
#include "net/wire.hpp"
#include "util/json_member.hpp"

namespace kiv::drovik {
namespace {

// POST here registers an extension and GET lists them. The plugin and publish URLs spell this path
// out again in their own format strings, so a change here has to be repeated there.
constexpr const char* kUiExtensionsPath = "/cloudapi/extensions/ui";

// A malformed URL comes back as an error inside the Result; callers hand it straight to send(),
// which returns that error without sending.
Result<net::Request> uiRequest(std::string method, std::string url, std::string body = "") {
  return newRequest(std::move(method), std::move(url),
                    {{"Content-Type", kContentJson}, {"Accept", kAcceptJson34}}, std::move(body));
}

// The URL of a "Link" header value "<url>;rel=...": from its second
// character to the first ">"; none when there is no ">" after the "<".
std::optional<std::string> uploadLinkOf(const std::string& link) {
  size_t close = link.find('>');
  if (link.size() < 2 || close == std::string::npos || close < 1) return std::nullopt;
  return link.substr(1, close - 1);
}

bool productPlugin(const DrovikSession& session, const PeerText& name) {
  return name == session.PluginName || name == kPluginName;
}

}  // namespace

Result<std::string> postExtension(const DrovikSession& session, const std::string& pluginInfo) {
  auto response =
      send(session, uiRequest("POST", session.URL + kUiExtensionsPath, pluginInfo), "Can't post extension");
  if (!response) return fail(response.error());
  log::info("postExtension's response", {{"response.code", response->status}});
  if (response->bodyReadFailed) return fail(response->bodyError);
  log::info("response's body", {{"response", response->body}});
  auto reply = parseJson(response->document(), "decode the UI extension");
  if (!reply) return fail(reply.error());
  if (!reply->is_object() && !reply->is_null()) {
    return fail(
        fmt::format("decode the UI extension: json: cannot unmarshal {} into an object", reply->type_name()));
  }
  // Every later step names the extension by its id: without one there is nothing to go on with.
  PeerText id;
  const nlohmann::json* member = jsonMember(*reply, "id");
  if (member != nullptr && member->is_string()) id = PeerText(member->get<std::string>());
  if (member == nullptr || (member->is_string() && id.empty())) {
    return fail(
        fmt::format("the UI extension was registered without an id (status {})", response->statusText()));
  }
  // The id goes into later URLs: only a text will do, and other values are
  // named by their type, never written out (one may be nested too deep to print).
  if (!member->is_string()) {
    return fail(fmt::format("decode the UI extension: its id is {}, not a text", member->type_name()));
  }
  return id.bytes();
}

Result<std::string> postPlugin(const DrovikSession& session, const std::string& extensionId,
                               const PluginPackage& package) {
  nlohmann::ordered_json announcement = {{"fileName", package.fileName()}, {"size", package.size}};

  auto response =
      send(session,
           uiRequest("POST", session.URL + fmt::format("/cloudapi/extensions/ui/{}/plugin", extensionId),
                     announcement.dump()),
           "Can't post plugin");
  if (!response) return fail(response.error());
  log::info("Get response", {{"pluginPath", package.path}, {"resp code", response->status}});
  if (response->status == 403) {
    net::logResponseAndClose("postPlugin Resp", *response);
    return fail(fmt::format("no permission to install plugin with user {}", session.Username));
  }
  if (auto link = response->header("Link")) {
    if (auto url = uploadLinkOf(link->bytes())) return *url;
  }
  std::string whole = net::responseHead(*response) + (response->bodyReadFailed ? "" : response->body.bytes());
  log::error("pluginResp's header", {{"pluginResp.Header", net::maskSensitiveHeaders(whole)}});
  net::logResponseAndClose("pluginResp", *response);
  return fail("can't find the upload link in the response header to upload when installing plugin!");
}

Status uploadPlugin(const DrovikSession& session, const std::string& linkUrl, const PluginPackage& package) {
  if (auto usable = checkReplyURL(session, linkUrl); !usable) return usable;
  auto request = uiRequest("PUT", linkUrl);
  if (request) request->bodyFile = net::FileBody{package.file.get(), package.size};
  auto response = send(session, request, "Upload Plugin with issue");
  if (!response) return fail(response.error());
  log::info("Reponse's info", {{"linkUrl", linkUrl}, {"response's code ", response->status}});
  if (response->status != 200) net::logResponseAndClose("UploadPlugin Resp", *response);
  return {};
}

Status publishExtension(const DrovikSession& session, const std::string& extendID) {
  auto response = send(
      session,
      uiRequest("POST", session.URL + fmt::format("/cloudapi/extensions/ui/{}/tenants/publishAll", extendID)),
      "Publish Extension with error");
  if (!response) return fail(response.error());
  log::info("Reponse's info", {{"extendId", extendID}, {"resp.code ", response->status}});
  if (response->status != 200) net::logResponseAndClose("Response", *response);
  return {};
}

Status InstallPlugin(const DrovikSession& session, const PluginPackage& package) {
  auto extensionId = postExtension(session, package.pluginInfo);
  if (!extensionId) return fail(extensionId.error());
  auto link = postPlugin(session, *extensionId, package);
  if (!link) return fail(link.error());
  if (auto uploaded = uploadPlugin(session, *link, package); !uploaded) return uploaded;
  return publishExtension(session, *extensionId);
}

Result<std::string> QueryPlugin(const DrovikSession& session) {
  auto response =
      send(session,
           withBudget(newRequest("GET", session.URL + kUiExtensionsPath, {{"Accept", kAcceptJson34}}),
                      net::budget::kExtensionList),
           "QueryPlugin");
  if (!response) return fail(response.error());
  if (response->bodyReadFailed) return fail(response->bodyError);
  auto list = parseJson(response->document(), "decode plugin list");
  if (!list) return fail(list.error());
  if (list->is_null()) return std::string();
  if (!list->is_array()) {
    return fail(fmt::format("decode plugin list: json: cannot unmarshal {} into a list", list->type_name()));
  }
  // The whole list is decoded before it is searched, so a malformed record fails the query.
  std::vector<std::pair<PeerText, PeerText>> plugins;  // name, id
  for (const nlohmann::json& record : *list) {
    if (!record.is_object() && !record.is_null()) {
      return fail(
          fmt::format("decode plugin list: json: cannot unmarshal {} into a plugin", record.type_name()));
    }
    PeerText name, id;
    for (Status read : {readJsonText(record, "pluginName", name), readJsonText(record, "id", id)}) {
      if (!read) return fail(wrapError("decode plugin list: ", read.error()));
    }
    plugins.emplace_back(std::move(name), std::move(id));
  }
  for (const auto& [name, id] : plugins) {
    log::info("QueryPlugin", {{"PluginName", name}});
    // The id goes back to Drovik in the URLs that remove the plugin.
    if (productPlugin(session, name)) return id.bytes();
  }
  return std::string();
}

Status RemovePlugin(const DrovikSession& session, const std::string& pluginId) {
  // For id "42" this deletes ".../ui/42/plugin" and then ".../ui/42", the file before the
  // extension that holds it. A refusal of the first does not stop the second, so an extension that
  // has no plugin file can still be removed; failing to reach Drovik ends the loop.
  for (const std::string& url : {session.URL + fmt::format("/cloudapi/extensions/ui/{}/plugin", pluginId),
                                 session.URL + kUiExtensionsPath + "/" + pluginId}) {
    log::info("Remove Plugin", {{"url ", url}});
    auto response = send(session, newRequest("DELETE", url, {{"Accept", kAcceptJson34}}), "Can't delete");
    if (!response) return fail(response.error());
    log::info("Remove Plugin", {{"resp.code", response->status}});
    if (response->status != 200) net::logResponseAndClose("Delete with issue", *response);
  }
  return {};
}

Status CreateServiceAccountAndReplacePlugin(const model::Drovik& drovik, const DrovikSession& session,
                                            const PluginPackage& package) {
  if (!CreateServiceAccount(session, drovik.ServiceUser, drovik.ServicePass)) {
    if (auto updated = UpdateServiceAccount(session, drovik.ServiceUser, drovik.ServicePass); !updated) {
      return updated;
    }
  }
  auto pluginId = QueryPlugin(session);
  if (!pluginId) {
    log::info("Did not find the Plugin of Lumtra, continue to install.");
  } else {
    log::info("QueryPlugin", {{"pluginId ", *pluginId}});
    if (!pluginId->empty()) {
      log::info("CreateServiceAccountAndReplacePlugin", {{"Found an existing plugin in Drovik", drovik.URL}});
      if (auto removed = RemovePlugin(session, *pluginId); !removed) return removed;
      log::info("CreateServiceAccountAndReplacePlugin",
                {{"Successfully remove plugin from Drovik", drovik.URL}});
    }
  }
  return InstallPlugin(session, package);
}

}  // namespace kiv::drovik
