#include "drovik/extension.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "drovik/documents.hpp"
#include "drovik/request.hpp"
#include "log/log.hpp"
#include "net/http_helpers.hpp"
#include "util/text.hpp"

namespace kiv::drovik {

const regex_t& ExtUUIDInURL() {
  // A function-level static is initialised once even when several threads arrive together, and it
  // stays compiled until the process ends. The pattern is tied to the end of the text but not to
  // its start, so a scheme and host may come first. Only lower-case letters, digits and hyphens
  // count as part of the UUID.
  static const regex_t pattern = [] {
    regex_t compiled;
    // A constant pattern: it compiles, or the build is broken.
    if (::regcomp(&compiled, "/api/admin/extension/service/([a-z0-9-]+)(/[a-z]+)?$", REG_EXTENDED) != 0)
      std::abort();
    return compiled;
  }();
  return pattern;
}

namespace {

Result<net::Request> xmlRequest(std::string method, std::string url, std::string body = "") {
  std::vector<net::Header> headers = {{"Accept", kAcceptXml}};
  // Only these two methods carry a document, so only they name its type. The test has to come
  // before the return below, which moves `method` away.
  if (method == "POST" || method == "PUT") headers.push_back({"Content-Type", kServiceContentType});
  return newRequest(std::move(method), std::move(url), std::move(headers), std::move(body));
}

// Writes the error record `record` and gives the error back.
Error loggedError(std::string_view record, Error error,
                  std::source_location where = std::source_location::current()) {
  // The default argument for `where` is evaluated at the call, so the record points to the step
  // that failed and not to this helper.
  log::error(record, {{"error", error}}, where);
  return error;
}

}  // namespace

std::optional<std::string> extUUIDFromURL(const std::string& url) {
  // The C matcher stops at a NUL, which no URL holds.
  if (url.find('\0') != std::string::npos) return std::nullopt;
  // Entry 0 is the whole match and entry 1 the UUID. For "/api/admin/extension/service/ab-1" the
  // group runs from offset 29 to 33, so substr(29, 4) gives "ab-1".
  regmatch_t match[2];
  if (::regexec(&ExtUUIDInURL(), url.c_str(), 2, match, 0) != 0 || match[1].rm_so < 0) return std::nullopt;
  return url.substr(static_cast<size_t>(match[1].rm_so),
                    static_cast<size_t>(match[1].rm_eo - match[1].rm_so));
}

Result<std::string> buildKivExtension(bool enable, const std::string& exchange, const std::string& routeKey) {
  // The ApiFilters block is nested by hand from start and end tags, because xmlElement would
  // escape the inner markup. The same document serves to register and to disable; only the Enabled
  // text differs.
  return xmlStartTag("Service", {{"xmlns", kExtensionXmlNamespace}, {"name", kKivExtensionName}}) +
         xmlElement("Namespace", kKivExtensionNamespace) + xmlElement("Enabled", enable ? "true" : "false") +
         xmlElement("AuthorizationEnabled", "false") + xmlElement("RoutingKey", routeKey) +
         xmlElement("Priority", "50") + xmlElement("Exchange", exchange) + xmlStartTag("ApiFilters") +
         xmlStartTag("ApiFilter") + xmlElement("UrlPattern", kKivApiFilter) + xmlEndTag("ApiFilter") +
         xmlEndTag("ApiFilters") + xmlEndTag("Service");
}

Result<SystemExtension> QuerySystemAMQP(const DrovikSession& session) {
  auto response = send(session,
                       withBudget(xmlRequest("GET", session.URL + "/api/admin/extension/settings/amqp"),
                                  net::budget::kAmqpSettings),
                       "Query System AMQP");
  if (!response) return fail(response.error());
  log::info("Query Response", {{"response's code", response->status}});
  if (response->bodyReadFailed) return fail(loggedError("Query SystemAMQP", Error(response->bodyError)));
  auto document = XmlDocument::parse(response->document(), "AmqpSettings");
  if (!document) {
    // The status is not checked, but a server in trouble (5xx) that sent no
    // settings may send them when asked again.
    return fail(loggedError("Query System AMQP", document.error())
                    .withKind(response->status >= 500 ? ErrorKind::Temporary : ErrorKind::Other));
  }
  pugi::xml_node root = document->root();
  // Settings, stored as they come: the store refuses a value it cannot hold.
  auto setting = [root](std::string_view name) { return xmlChildText(root, name).bytes(); };
  return SystemExtension{.AmqpHost = setting("AmqpHost"),
                         .AmqpPort = setting("AmqpPort"),
                         .AmqpUsername = setting("AmqpUsername"),
                         .AmqpExchange = setting("AmqpExchange"),
                         .AmqpVHost = setting("AmqpVHost"),
                         .AmqpUseSSL = setting("AmqpUseSSL"),
                         .AmqpSslAcceptAll = setting("AmqpSslAcceptAll"),
                         .AmqpPrefix = setting("AmqpPrefix")};
}

Result<KivExtensionRecord> QueryKivExtension(const DrovikSession& session) {
  auto response = send(session,
                       withBudget(xmlRequest("GET", session.URL + "/api/admin/extension/service/query"),
                                  net::budget::kQueryPage),
                       "Can't query KIV extension");
  if (!response) return fail(response.error());
  log::info("Query KIV Extension's response", {{"resp.code", response->status}});
  if (response->status != 200) {
    net::logResponseAndClose("Query KIV Extension is not ok", *response);
    return KivExtensionRecord{};
  }
  if (response->bodyReadFailed) {
    return fail(loggedError("Read the result of kiv extension ", Error(response->bodyError)));
  }
  auto document = XmlDocument::parse(response->document(), "QueryResultRecords");
  if (!document) return fail(loggedError("Unmarshal the query result", document.error()));
  // Every record is read first: a malformed one fails the whole result.
  struct Record {
    PeerText nameSpace, name, href;
    bool enabled;
  };
  std::vector<Record> records;
  for (pugi::xml_node node : xmlChildren(document->root(), "AdminServiceRecord")) {
    auto enabled = xmlBoolAttribute(node, "enabled");
    if (!enabled) return fail(loggedError("Unmarshal the query result", enabled.error()));
    records.push_back(
        {xmlAttribute(node, "namespace"), xmlAttribute(node, "name"), xmlAttribute(node, "href"), *enabled});
  }
  for (const Record& record : records) {
    log::info("Service record in query result",
              {{"serviceRecord.NameSpace", record.nameSpace}, {"serviceRecord.Name", record.name}});
    if (record.nameSpace == kKivExtensionNamespace) return KivExtensionRecord{record.href, record.enabled};
  }
  return KivExtensionRecord{};
}

Result<std::string> CreateKivExtension(const DrovikSession& session, const std::string& exchange,
                                       const std::string& routeKey) {
  auto document = buildKivExtension(true, exchange, routeKey);
  if (!document) return fail(document.error());
  auto response = send(session, xmlRequest("POST", session.URL + "/api/admin/extension/service", *document),
                       "Create KIV Extension");
  if (!response) return fail(response.error());
  log::info("Create with response", {{"response code", response->status}});
  if (response->status != 201) {
    net::logResponseAndClose("Create KIV Extension", *response);
    return fail("Can't create extension for Lumtra.");
  }
  if (response->bodyReadFailed) return fail(response->bodyError);
  auto reply = XmlDocument::parse(response->document(), "Service");
  if (!reply) return fail(reply.error());
  const PeerText href = xmlAttribute(reply->root(), "href");
  auto uuid = extUUIDFromURL(href.bytes());
  if (!uuid) return fail(fmt::format("can not find uuid from href {}", href));
  log::info("Successfully create extension for Lumtra", {{"UUID", *uuid}});
  return *uuid;
}

Status DeleteKivExtension(const DrovikSession& session, const std::string& url, bool enabled,
                          const std::string& exchange, const std::string& routeKey) {
  // The URL is one that Drovik gave in an earlier reply, so it is checked before any request goes
  // to it.
  if (auto usable = checkReplyURL(session, url); !usable) return usable;
  if (enabled) {
    // Disabling puts the full registration again with Enabled set to false, which is the only use
    // of `exchange` and `routeKey` here. With `enabled` false they are ignored.
    auto document = buildKivExtension(false, exchange, routeKey);
    if (!document) return fail(document.error());
    auto response = send(session, xmlRequest("PUT", url, *document), "Disable KIV extension");
    if (!response) return fail(response.error());
    log::info("DisableKIVExtension", {{"reponse.code ", response->status}});
    // A refused disable is logged and the deletion is still tried; only a failure of send itself
    // returns before the DELETE.
    if (response->status != 200) net::logResponseAndClose("Disable KIV extension is not ok", *response);
  }

  auto response = send(session, xmlRequest("DELETE", url), "Delete KIV Extension");
  if (!response) return fail(response.error());
  log::info("DeleteKIVExtension response", {{"resp.code ", response->status}});
  if (response->status != 200) net::logResponseAndClose("Delete KIV Extension", *response);
  return {};
}

Status setKivExtensionAPIFilter(const DrovikSession& session, const std::string& uuid,
                                const std::string& filter) {
  nlohmann::ordered_json document = {{"urlPattern", filter}};
  auto response = send(
      session,
      newRequest("POST", net::joinURLPath({session.URL, "/api/admin/extension/service", uuid, "apifilters"}),
                 {{"Content-Type", "application/vnd.tarsel.admin.apiFilter+json"},
                  {"Accept", "application/vnd.tarsel.admin.apiFilter+json;version=35.0"}},
                 document.dump()));
  if (!response) return fail(response.error());
  // Unlike in DeleteKivExtension, a refusal is an error here, and the message names the UUID.
  if (auto status = net::checkRespStatus(*response, fmt::format("set filter of extension {}", uuid));
      !status) {
    return status;
  }
  log::sinfo(fmt::format("set extension filter {}", uuid));
  return {};
}

}  // namespace kiv::drovik
