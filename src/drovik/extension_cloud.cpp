#include "drovik/extension_cloud.hpp"

#include <fmt/format.h>

#include "drovik/documents.hpp"
#include "drovik/extension.hpp"
#include "drovik/request.hpp"
#include "log/log.hpp"
#include "net/http_helpers.hpp"
#include "util/json_member.hpp"
#include "util/text.hpp"

namespace kiv::drovik {
namespace {

constexpr const char* kExtensionsPath = "/cloudapi/extensions/api";

Result<net::Request> jsonRequest(std::string method, std::string url, std::string body = "") {
  std::vector<net::Header> headers = {{"Accept", kAcceptJson35}};
  // Requests without a body, the GET and DELETE ones, go out without a Content-Type. The test has
  // to come before `body` is moved in the return.
  if (!body.empty()) headers.push_back({"Content-Type", kContentJson});
  return newRequest(std::move(method), std::move(url), std::move(headers), std::move(body));
}

// Sends and turns any status outside 2xx into checkRespStatus's error.
Result<net::Response> exchange(const DrovikSession& session, const Result<net::Request>& request,
                               const std::string& msg) {
  auto response = send(session, request);
  if (!response) return fail(response.error());
  // The status is judged before the body, so a refused request is reported as refused even if its
  // body could not be read. Callers can take a returned response as accepted and completely read.
  if (auto status = net::checkRespStatus(*response, msg); !status) return fail(status.error());
  if (response->bodyReadFailed) return fail(response->bodyError);
  return response;
}

std::vector<std::string> linkHeaders(const net::Response& response) {
  std::vector<std::string> values;
  for (const net::ReplyHeader& header : response.headers) {
    if (equalsIgnoreCase(header.name, "Link")) {
      values.push_back(header.value.bytes());
    }
  }
  return values;
}

}  // namespace

nlohmann::ordered_json DrovikExtension::toJson() const {
  nlohmann::ordered_json out;
  out["name"] = Name.bytes();
  if (!ID.empty()) out["id"] = ID.bytes();
  out["version"] = Version.bytes();
  out["vendor"] = Vendor.bytes();
  if (Priority != 0) out["priority"] = Priority;
  out["enabled"] = Enabled;
  if (AuthorizationEnabled) out["authorizationEnabled"] = true;
  if (!Description.empty()) out["description"] = Description.bytes();
  if (MqttTopics) {
    out["mqttTopics"] = {{"monitor", MqttTopics->Monitor.bytes()}, {"respond", MqttTopics->Respond.bytes()}};
  }
  return out;
}

Result<DrovikExtension> DrovikExtension::fromJson(const nlohmann::json& document) {
  DrovikExtension ext;
  // A JSON null gives an extension with default values, while a list, a number or a text is an
  // error.
  if (document.is_null()) return ext;
  if (!document.is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into an extension", document.type_name()));
  }
  // The reads all run before the loop starts, since they are the elements of its list. The loop
  // then reports the first failure in the order listed, not in the order of the document.
  for (Status read :
       {readJsonText(document, "name", ext.Name), readJsonText(document, "id", ext.ID),
        readJsonText(document, "version", ext.Version), readJsonText(document, "vendor", ext.Vendor),
        readJsonInt(document, "priority", ext.Priority), readJsonBool(document, "enabled", ext.Enabled),
        readJsonBool(document, "authorizationEnabled", ext.AuthorizationEnabled),
        readJsonText(document, "description", ext.Description)}) {
    if (!read) return fail(read.error());
  }
  if (const nlohmann::json* topics = jsonMember(document, "mqttTopics")) {
    if (!topics->is_object())
      return fail(fmt::format("json: cannot unmarshal {} into field mqttTopics", topics->type_name()));
    // Read into a local first, so MqttTopics is set only once both topics were read, and stays
    // unset when the document has no such member.
    ExtensionTopics read;
    for (Status status :
         {readJsonText(*topics, "monitor", read.Monitor), readJsonText(*topics, "respond", read.Respond)}) {
      if (!status) return fail(status.error());
    }
    ext.MqttTopics = read;
  }
  return ext;
}

std::string kivExtensionURN(const std::string& version) {
  // For version "1.2.0" this is the prefix, the vendor, "Lumtra" and "1.2.0", joined by colons.
  // The version is part of the identity, so an older registration can only be addressed with its
  // own version.
  return fmt::format("{}:{}:{}:{}", "urn:ostrel:extension-api", kKivExtensionVendor, kKivExtensionName,
                     version);
}

std::string getExtUUIDFromLinkHeaders(const std::vector<std::string>& linkHeaders) {
  for (const std::string& value : linkHeaders) {
    size_t start = 0;
    // Equality is allowed so that the empty piece after a final semicolon is still a valid substr
    // call. After the last piece start is set to size + 1, which ends the loop.
    while (start <= value.size()) {
      size_t end = value.find(';', start);
      std::string piece = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? value.size() + 1 : end + 1;
      // Only a piece in angle brackets is a link target. In a value made of a bracketed URL
      // followed by ;rel="down", the first piece is used and rel="down" is skipped.
      if (piece.empty() || piece.front() != '<' || piece.back() != '>') continue;
      // Strips the brackets. A piece of nothing but brackets gives an empty URL, which has no
      // UUID.
      size_t first = piece.find_first_not_of("<>");
      std::string url =
          first == std::string::npos ? "" : piece.substr(first, piece.find_last_not_of("<>") - first + 1);
      // Links to anything but an extension service do not match the pattern and are passed over;
      // the first match wins.
      if (auto uuid = extUUIDFromURL(url)) return *uuid;
    }
  }
  return "";
}

Result<CloudExtensionState> QueryKivExtensionCloud(const DrovikSession& session) {
  auto response = exchange(
      session,
      withBudget(jsonRequest("GET", net::joinURLPath({session.URL, kExtensionsPath}) + "?pageSize=100"),
                 net::budget::kExtensionList),
      "list extension");
  if (!response) return fail(response.error());
  auto document = parseJson(response->document(), "decode extension list");
  if (!document) return fail(document.error());
  if (!document->is_object() && !document->is_null()) {
    return fail(
        fmt::format("decode extension list: json: cannot unmarshal {} into the list", document->type_name()));
  }
  CloudExtensionState found;
  if (const nlohmann::json* values = jsonMember(*document, "values")) {
    if (!values->is_array()) return fail("decode extension list: \"values\" is not a list");
    // The whole page is decoded first: a malformed value fails the query.
    std::vector<DrovikExtension> extensions;
    for (const nlohmann::json& value : *values) {
      auto ext = DrovikExtension::fromJson(value);
      if (!ext) return fail(wrapError("decode extension list: ", ext.error()));
      extensions.push_back(std::move(*ext));
    }
    for (const DrovikExtension& ext : extensions) {
      if (ext.Name == kKivExtensionName && ext.Vendor == kKivExtensionVendor) {
        found = {ext.Version, ext.Enabled};
        break;
      }
    }
  }
  log::sinfo(fmt::format("Queried kiv extension version {}", found.version));
  return found;
}

Result<CreatedCloudExtension> createKivExtensionCloud(const DrovikSession& session,
                                                      const std::string& version) {
  std::string urn = kivExtensionURN(version);
  DrovikExtension body;
  body.Name = PeerText(kKivExtensionName);
  body.Version = PeerText(version);
  body.Vendor = PeerText(kKivExtensionVendor);
  body.Priority = 100;
  body.Enabled = true;
  auto response = exchange(
      session, jsonRequest("POST", net::joinURLPath({session.URL, kExtensionsPath}), body.toJson().dump()),
      fmt::format("create extension {}", urn));
  if (!response) return fail(response.error());
  std::string uuid = getExtUUIDFromLinkHeaders(linkHeaders(*response));
  if (uuid.empty()) return fail(fmt::format("can not find extension uuid of {} from link headers", urn));
  auto document = parseJson(response->document(), "decode created extension");
  if (!document) return fail(document.error());
  auto ext = DrovikExtension::fromJson(*document);
  if (!ext) return fail(wrapError("decode created extension: ", ext.error()));
  log::sinfo(fmt::format("Created extension {} ({})", urn, uuid));
  return CreatedCloudExtension{uuid, std::move(*ext)};
}

Status disableKivExtensionCloud(const DrovikSession& session, const std::string& version) {
  std::string urn = kivExtensionURN(version);
  DrovikExtension body;
  body.Name = PeerText(kKivExtensionName);
  body.Version = PeerText(version);
  body.Vendor = PeerText(kKivExtensionVendor);
  auto response = exchange(
      session,
      jsonRequest("PUT", net::joinURLPath({session.URL, kExtensionsPath, urn}), body.toJson().dump()),
      fmt::format("disable extension {}", urn));
  if (!response) return fail(response.error());
  log::sinfo(fmt::format("Disabled extension {}", urn));
  return {};
}

Status deleteKivExtensionCloud(const DrovikSession& session, const std::string& version, bool disable) {
  std::string urn = kivExtensionURN(version);
  if (disable) {
    // A failed disable ends the deletion, refusals included. DeleteKivExtension is more lenient
    // and goes on to delete after a refused disable.
    if (auto disabled = disableKivExtensionCloud(session, version); !disabled) {
      log::sinfo(fmt::format("Disable extension error {}", disabled.error().message()));
      return disabled;
    }
  }
  auto response =
      exchange(session, jsonRequest("DELETE", net::joinURLPath({session.URL, kExtensionsPath, urn})),
               fmt::format("delete extension {}", urn));
  if (!response) return fail(response.error());
  log::sinfo(fmt::format("Deleted extension {}", urn));
  return {};
}

Result<std::string> requestKivExtensionToken(const DrovikSession& session, const std::string& version) {
  std::string urn = kivExtensionURN(version);
  nlohmann::ordered_json body = {
      {"name", fmt::format("{}/{}/{}", kKivExtensionVendor, kKivExtensionName, version)},
      {"type", "EXTENSION"},
      {"extensionId", urn}};
  auto response = exchange(
      session, jsonRequest("POST", net::joinURLPath({session.URL, "/cloudapi/1.0.0/tokens"}), body.dump()),
      fmt::format("request extension {} token", urn));
  if (!response) return fail(response.error());
  auto document = parseJson(response->document(), "decode extension token");
  if (!document) return fail(document.error());
  PeerText token;
  if (auto read = readJsonText(*document, "token", token); !read) {
    return fail(wrapError("decode extension token: ", read.error()));
  }
  // Without a token the extension cannot log in to the message bus.
  if (token.empty()) return fail("decode extension token: the reply holds no token");
  log::sinfo(fmt::format("Requested extension {} token", urn));
  // The token is stored as it came, for the service to log in with.
  return token.bytes();
}

Result<MqttRegistration> RegisterKivExtensionOverMQTT(const DrovikSession& session,
                                                      const std::string& version,
                                                      const std::string& kivFilter) {
  auto existing = QueryKivExtensionCloud(session);
  if (!existing) return fail(wrapError("query KIV extension error: ", existing.error()));
  if (!existing->version.empty()) {
    log::sinfo(fmt::format("Found the existing KIV extension version {}", existing->version));
    // The version names the extension in the requests back to Drovik.
    if (auto deleted = deleteKivExtensionCloud(session, existing->version.bytes(), existing->enabled);
        !deleted) {
      return fail(wrapError("delete the old KIV extension error: ", deleted.error()));
    }
  }
  auto created = createKivExtensionCloud(session, version);
  if (!created) return fail(wrapError("create KIV extension error: ", created.error()));
  if (auto filtered = setKivExtensionAPIFilter(session, created->extUUID, kivFilter); !filtered) {
    return fail(wrapError("set KIV extension api filter error: ", filtered.error()));
  }
  auto token = requestKivExtensionToken(session, version);
  if (!token) return fail(wrapError("request extension token error: ", token.error()));
  return MqttRegistration{std::move(created->extResp), std::move(created->extUUID), std::move(*token)};
}

}  // namespace kiv::drovik
