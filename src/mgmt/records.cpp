#include "mgmt/records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/json_member.hpp"
#include "util/peer_json.hpp"

namespace kiv::mgmt {
namespace {

using Json = nlohmann::ordered_json;

Result<Json> parse(const PeerDocument& body) {
  auto parsed = parsePeerJson<Json>(body);
  if (parsed) return std::move(*parsed);
  std::string_view what = parsed.error().text;
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (auto tag = what.find("] "); what.starts_with("[json.") && tag != std::string_view::npos) {
    what.remove_prefix(tag + 2);
  }
  return fail(fmt::format("invalid JSON reply: {}", what));
}

// For a cluster in a list whose "id" is a number, this gives: cannot decode number into field
// "items.id" of type string.
Error typeError(std::string_view field, const Json& value, std::string_view expected) {
  return Error(fmt::format("invalid JSON reply: cannot decode {} into field \"{}\" of type {}",
                           value.type_name(), field, expected));
}

// A missing member and null both leave `field` as it is (jsonMember gives no
// value for either). A text the service shows to the operator is read as
// the peer's (PeerText).
template <typename Text>
Status readText(const Json& object, std::string_view key, Text& field, std::string_view where) {
  const Json* value = jsonMember(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return fail(typeError(fmt::format("{}{}", where, key), *value, "string"));
  field = Text(value->get<std::string>());
  return {};
}

// Strict about the type: 1 or "true" is an error and is not converted.
Status readBool(const Json& object, std::string_view key, bool& field, std::string_view where) {
  const Json* value = jsonMember(object, key);
  if (value == nullptr) return {};
  if (!value->is_boolean()) return fail(typeError(fmt::format("{}{}", where, key), *value, "bool"));
  field = value->get<bool>();
  return {};
}

// Null stands for "nothing"; anything else but an object is an error.
Status expectObject(const Json& value, std::string_view where, std::string_view type) {
  if (value.is_null() || value.is_object()) return {};
  return fail(typeError(where, value, type));
}

// Serves both a lone cluster, with an empty `where`, and a list element, with "items". A null
// gives a cluster with all fields empty.
Result<K8sCluster> clusterFrom(const Json& object, std::string_view where) {
  K8sCluster cluster;
  if (auto ok = expectObject(object, where, "cluster"); !ok) return fail(ok.error());
  if (object.is_null()) return cluster;
  // The dot is added just when there is an outer name: "items" gives "items.id", while a top-level
  // field is plain "id".
  const std::string prefix = where.empty() ? "" : fmt::format("{}.", where);
  // The first entry spells out `std::pair` and so sets the type for the braced ones after it. A
  // new text field needs just one more line here.
  for (auto [key, field] : {std::pair{"id", &cluster.ID},
                            {"extra_info_ref_id", &cluster.RefID},
                            {"name", &cluster.Name},
                            {"org_name", &cluster.OrgName},
                            {"external_address", &cluster.ExternalAddress}}) {
    if (auto ok = readText(object, key, *field, prefix); !ok) return fail(ok.error());
  }
  return cluster;
}

// Reads a JSON array member into a list, each element through `element`.
template <typename T, typename F>
Status readList(const Json& object, std::string_view key, std::vector<T>& list, F element) {
  const Json* value = jsonMember(object, key);
  if (value == nullptr) return {};
  if (!value->is_array()) return fail(typeError(key, *value, "list"));
  for (const Json& item : *value) {
    auto decoded = element(item);
    if (!decoded) return fail(decoded.error());
    list.push_back(std::move(*decoded));
  }
  return {};
}

// Texts come from the command line and the configuration file: bytes that are
// not UTF-8 are replaced rather than made an exception.
std::string encode(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

Result<std::vector<K8sCluster>> decodeClusterList(const PeerDocument& body) {
  auto json = parse(body);
  if (!json) return fail(json.error());
  if (auto ok = expectObject(*json, "", "cluster list"); !ok) return fail(ok.error());
  std::vector<K8sCluster> items;
  if (json->is_null()) return items;
  auto ok = readList(*json, "items", items, [](const Json& item) { return clusterFrom(item, "items"); });
  if (!ok) return fail(ok.error());
  return items;
}

Result<K8sCluster> decodeCluster(const PeerDocument& body) {
  auto json = parse(body);
  if (!json) return fail(json.error());
  return clusterFrom(*json, "");
}

Result<UpgradeResponse> decodeUpgradeResponse(const PeerDocument& body) {
  auto json = parse(body);
  if (!json) return fail(json.error());
  if (auto ok = expectObject(*json, "", "upgrade response"); !ok) return fail(ok.error());
  UpgradeResponse response;
  if (json->is_null()) return response;
  for (auto [key, field] :
       {std::pair{"upgrade_from", &response.From}, {"upgrade_status", &response.Status}}) {
    if (auto ok = readText(*json, key, *field, ""); !ok) return fail(ok.error());
  }
  if (auto ok = readText(*json, "cause", response.Cause, ""); !ok) return fail(ok.error());
  auto ok = readList(*json, "steps", response.Steps, [](const Json& item) -> Result<UpgradeStep> {
    UpgradeStep step;
    if (auto isObject = expectObject(item, "steps", "step"); !isObject) return fail(isObject.error());
    if (item.is_null()) return step;
    if (auto read = readText(item, "id", step.ID, "steps."); !read) return fail(read.error());
    if (auto read = readBool(item, "complete", step.Complete, "steps."); !read) return fail(read.error());
    return step;
  });
  if (!ok) return fail(ok.error());
  return response;
}

std::string encodeAddressChange(const std::string& address) {
  return encode({{"external_address", address}});
}

std::string encodeUpgradeRequest(const std::string& previousVersion) {
  // An empty version is likewise sent, as {"from":""}.
  return encode({{"from", previousVersion}});
}

}  // namespace kiv::mgmt
