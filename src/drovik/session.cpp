#include "drovik/session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "log/log.hpp"
#include "net/curl_transport.hpp"
#include "net/masking.hpp"
#include "net/url.hpp"
#include "util/base64.hpp"
#include "util/goquote.hpp"
#include "util/json_member.hpp"
#include "util/peer_json.hpp"
#include "util/text.hpp"

namespace kiv::drovik {
namespace {

using nlohmann::json;

// The parts of the login reply that the session keeps.
struct LoginReply {
  PeerText orgName;
  PeerText location;
  std::vector<PeerText> roles;
};

Status readText(const json& object, std::string_view key, PeerText& out) {
  const json* value = jsonMember(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return fail(fmt::format("member {} is not a text", goQuote(key)));
  out = PeerText(value->get<std::string>());
  return {};
}

Result<LoginReply> parseLoginReply(const PeerDocument& body) {
  auto parsed = parsePeerJson<json>(body);
  if (!parsed && parsed.error().kind == PeerJsonFault::Kind::TooManyValues)
    return fail("parse login reply: " + parsed.error().text);
  if (!parsed) return fail("parse login reply: the body is not JSON");
  const json& document = *parsed;
  LoginReply reply;
  if (document.is_null()) return reply;
  if (!document.is_object()) return fail("parse login reply: the body is not a JSON object");
  PeerText ignored;
  for (const char* key : {"id"}) {
    if (auto read = readText(document, key, ignored); !read)
      return fail(wrapError("parse login reply: ", read.error()));
  }
  for (const char* key : {"user", "org"}) {
    const json* object = jsonMember(document, key);
    if (object == nullptr) continue;
    if (!object->is_object())
      return fail(fmt::format("parse login reply: member {} is not an object", goQuote(key)));
    PeerText& name = std::string_view(key) == "org" ? reply.orgName : ignored;
    for (auto read : {readText(*object, "name", name), readText(*object, "id", ignored)}) {
      if (!read) return fail(wrapError("parse login reply: ", read.error()));
    }
  }
  if (auto read = readText(document, "location", reply.location); !read) {
    return fail(wrapError("parse login reply: ", read.error()));
  }
  if (const json* roles = jsonMember(document, "roles")) {
    if (!roles->is_array()) return fail("parse login reply: member \"roles\" is not a list");
    for (const json& role : *roles) {
      if (!role.is_string() && !role.is_null()) return fail("parse login reply: a role is not a text");
      reply.roles.push_back(role.is_string() ? PeerText(role.get<std::string>()) : PeerText());
    }
  }
  return reply;
}

// The "message" of Drovik's error reply; none when the body is not such a reply.
std::optional<PeerText> errorMessage(const PeerDocument& body) {
  auto parsed = parsePeerJson<json>(body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::nullopt;
  const json& document = *parsed;
  if (document.is_null()) return PeerText();
  PeerText message;
  PeerText ignored;
  for (auto read : {readText(document, "minorErrorCode", ignored), readText(document, "message", message),
                    readText(document, "stackTrace", ignored)}) {
    if (!read) return std::nullopt;
  }
  return message;
}

Error refusedLogin(const model::Drovik& drovik, const net::Response& response) {
  model::Drovik shown = drovik;
  shown.Password = std::string(net::kMask);
  std::ostringstream table;
  if (auto printed = shown.PrintByFields("url username password", table); !printed) {
    log::error("Failed to print drovik fields", {{"error", printed.error()}});
    table.str("");
  }

  PeerText responseText;
  if (response.status == 401) {
    responseText = PeerText("Unauthorized");
  } else if (response.status == 404) {
    responseText = PeerText("Not Found");
  } else if (!response.bodyReadFailed) {
    log::info("NewDrovikSession, reading response", {{"response", response.body}});
    responseText = errorMessage(response.document()).value_or(response.body);
  }

  log::error("Can't login Drovik", {{"url", drovik.URL},
                                    {"username", drovik.Username},
                                    {"resp.code", response.status},
                                    {"response", responseText}});
  // Refused credentials need new ones; a server in trouble may let the same ones in later.
  ErrorKind kind = response.status == 401 || response.status == 403 ? ErrorKind::Auth
                   : response.status >= 500                         ? ErrorKind::Temporary
                                                                    : ErrorKind::Other;
  // Drovik's words stay on the one line after "Response :", whatever they hold.
  return Error(fmt::format("Can't login Drovik with the following:\n{}\nResponse : \n{}\n", table.str(),
                           responseText))
      .withKind(kind);
}

Result<DrovikSession> acceptedLogin(const model::Drovik& drovik, const net::HttpClient& loginClient,
                                    const net::Response& response) {
  log::info("Login to Drovik successfully!");
  if (response.bodyReadFailed) return fail(response.bodyError);
  auto reply = parseLoginReply(response.document());
  if (!reply) return fail(reply.error());
  // The session goes on over the login's connection: no second TLS handshake.
  // The token goes back to Drovik as it came.
  const std::string token = response.header(kAccessTokenHeader).value_or(PeerText()).bytes();
  auto client = net::newDrovikClientOver(loginClient, token);
  if (!client) return fail(client.error());

  DrovikSession session;
  session.AccessToken = token;
  // The organisation's id goes back to Drovik in the URLs that create users.
  const std::string& location = reply->location.bytes();
  session.OrgID = location.substr(0, location.find('@'));
  session.OrgName = reply->orgName;
  session.RoleName = reply->roles.empty() ? PeerText() : reply->roles.front();
  session.URL = drovik.URL;
  session.PluginName = kPluginName;
  session.Username = drovik.Username;
  session.drovikClient = std::move(*client);
  return session;
}

}  // namespace

Result<DrovikSession> NewDrovikSession(const model::Drovik& drovik, const X509Ptr& cert) {
  net::Request request;
  request.method = "POST";
  request.url = drovik.URL + kProviderSessionPath;
  if (!net::parseUrl(request.url)) return fail(fmt::format("parse {}: invalid URL", goQuote(request.url)));
  request.setHeader("Authorization", "Basic " + base64Encode(drovik.Username + ":" + drovik.Password));
  request.setHeader("Accept", "application/json;version=34.0");
  request.budget = net::budget::kLoginReply;

  // The password goes only to the server that shows the certificate checked
  // before this login (the accepted or pinned one): a certificate fetch on
  // one connection proves nothing about the next, which a relay at the
  // address could answer with any certificate a system root vouches for.
  net::CurlTransportOptions options;
  options.requireTrustedKey = cert != nullptr;
  auto client = net::newClientWithTrustCert(cert, options);
  if (!client) {
    log::error("NewDrovikSession, new client", {{"error", client.error()}});
    return fail(client.error());
  }
  auto response = (*client)->send(request);
  if (!response) {
    log::error("NewDrovikSession, sending request", {{"error", response.error()}});
    return fail(response.error());
  }
  if (response->status != 200) return fail(refusedLogin(drovik, *response));
  return acceptedLogin(drovik, **client, *response);
}

}  // namespace kiv::drovik
