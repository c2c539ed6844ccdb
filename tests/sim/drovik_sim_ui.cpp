#include <httplib.h>
#include <openssl/evp.h>

#include <memory>

#include "sim/drovik_sim_registration.hpp"

// UI extensions: registration, the upload of their plugin file through a
// transfer link, publication to the tenants, removal.
namespace kiv::sim {
namespace {

constexpr const char* kJsonType = "application/json;version=34.0";

// Builds the reply from the registered descriptor, with "" or false for a missing key, and from
// the upload state. Other descriptor keys are stored but not returned.
nlohmann::ordered_json pluginJson(const SimUiPlugin& plugin) {
  nlohmann::ordered_json out;
  for (const char* key : {"pluginName", "vendor", "description", "version", "license", "link"}) {
    out[key] = plugin.descriptor.value(key, "");
  }
  for (const char* key : {"tenant_scoped", "provider_scoped", "enabled"})
    out[key] = plugin.descriptor.value(key, false);
  out["id"] = plugin.id;
  out["plugin_status"] = plugin.uploaded ? "ready" : "unavailable";
  out["resourcePath"] = plugin.uploaded ? "https://plugins/" + plugin.id + "/" + plugin.fileName : "";
  return out;
}

// Writes the 404 itself, so callers simply return on null. The pointer is good only under the
// lock, until the plugin list changes.
SimUiPlugin* findPlugin(DrovikState& state, const std::string& id, httplib::Response& response) {
  SimUiPlugin* plugin = registration(state).pluginById(id);
  if (plugin == nullptr) sendJsonError(response, 404, "RESOURCE_NOT_FOUND", "No UI extension " + id);
  return plugin;
}

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string hex(const unsigned char* data, unsigned length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: the byte 0xaf gives digit 10, "a", and then digit 15, "f".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

}  // namespace

void registerUiRoutes(SimRouter& router) {
  DrovikState& state = router.state();
  registration(state);

  router.get("/cloudapi/extensions/ui",
             [&state](const httplib::Request& request, httplib::Response& response) {
               std::lock_guard lock(state.mutex);
               if (!checkJsonCall(state, request, response)) return;
               nlohmann::ordered_json list = nlohmann::ordered_json::array();
               for (const SimUiPlugin& plugin : registration(state).plugins)
                 list.push_back(pluginJson(plugin));
               sendJson(response, 200, list, kJsonType);
             });

  router.post("/cloudapi/extensions/ui",
              [&state](const httplib::Request& request, httplib::Response& response) {
                std::lock_guard lock(state.mutex);
                if (!checkJsonCall(state, request, response)) return;
                // The ordered type keeps the descriptor's keys in the order the client sent them.
                auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
                if (!body.is_object()) {
                  sendJsonError(response, 400, "BAD_REQUEST", "The request body is not a JSON object.");
                  return;
                }
                SimUiPlugin plugin;
                // The URN contains no slash, so the whole of it fits the "([^/]+)" part of the
                // routes below.
                plugin.id = "urn:ostrel:uiPlugin:" + state.newId();
                plugin.descriptor = body;
                registration(state).plugins.push_back(plugin);
                sendJson(response, 201, pluginJson(plugin), kJsonType);
              });

  router.post("/cloudapi/extensions/ui/([^/]+)/plugin",
              [&state](const httplib::Request& request, httplib::Response& response) {
                std::lock_guard lock(state.mutex);
                if (!checkJsonCall(state, request, response)) return;
                SimUiPlugin* plugin = findPlugin(state, request.matches[1], response);
                if (plugin == nullptr) return;
                auto body = nlohmann::json::parse(request.body, nullptr, false);
                // value() with a null default covers a missing key and a wrong type in one test. A
                // negative or fractional size isn't an unsigned number and is refused as well.
                if (!body.is_object() || !body.value("fileName", nlohmann::json()).is_string() ||
                    !body.value("size", nlohmann::json()).is_number_unsigned() ||
                    body["fileName"].get<std::string>().empty()) {
                  sendJsonError(response, 400, "BAD_REQUEST", "A plugin file needs a fileName and a size.");
                  return;
                }
                plugin->fileName = body["fileName"].get<std::string>();
                plugin->announcedSize = body["size"].get<std::int64_t>();
                // A new announcement replaces the id of an earlier one, so a link handed out
                // before no longer finds the plugin.
                plugin->transferId = state.newId();
                // The upload address travels in the Link header, as the 204 reply has no body. The
                // file name is its last segment, but the transfer route finds the plugin by the id
                // alone.
                response.set_header("Link", "<" + baseUrlOf(request) + "/transfer/" + plugin->transferId +
                                                "/" + plugin->fileName +
                                                ">;rel=\"upload:default\";type=\"application/octet-stream\"");
                response.status = 204;
              });

  router.putStreamed(
      "/transfer/([a-z0-9-]+)/(.+)", [&state](const httplib::Request& request, httplib::Response& response,
                                              const httplib::ContentReader& reader) {
        // Carries the plugin's id, not a pointer, across the unlocked part: other requests may add
        // or remove plugins meanwhile and so move the vector's elements.
        std::string pluginId;
        std::uint64_t keepLimit = 0;
        bool authorised = false;
        {
          std::lock_guard lock(state.mutex);
          // The session is judged when the upload starts, but a refusal is sent after the body has
          // been read.
          authorised = state.sessionOf(request).has_value();
          for (const SimUiPlugin& plugin : registration(state).plugins) {
            if (!plugin.transferId.empty() && plugin.transferId == request.matches[1]) pluginId = plugin.id;
          }
          keepLimit = registration(state).keepUploadLimit;
        }
        // The body is hashed as it arrives, never held whole (uploads may be large).
        Digest digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
        std::uint64_t received = 0;
        std::string kept;
        // Runs without the mutex, so a slow upload doesn't block the other calls.
        reader([&](const char* data, size_t length) {
          EVP_DigestUpdate(digest.get(), data, length);
          received += length;
          // `received` already counts this chunk. With a limit of 10 and two chunks of 6, the
          // first is kept and the second, at 12, is not; the partial copy is then discarded,
          // because the total is compared with the limit again before storing.
          if (received <= keepLimit) kept.append(data, length);
          return true;
        });
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned sumLength = 0;
        // Sets sumLength to 32 for SHA-256, which hex turns into 64 characters.
        EVP_DigestFinal_ex(digest.get(), sum, &sumLength);

        std::lock_guard lock(state.mutex);
        if (!authorised) {
          sendJsonError(response, 401, "UNAUTHORIZED", "Authentication required.");
          return;
        }
        // The plugin may have been deleted while the body arrived; that gives the same 404 as an
        // unknown link.
        SimUiPlugin* plugin = pluginId.empty() ? nullptr : registration(state).pluginById(pluginId);
        if (plugin == nullptr) {
          sendJsonError(response, 404, "RESOURCE_NOT_FOUND", "No such transfer.");
          return;
        }
        // Size and hash are recorded before the size check, so they also describe an upload that
        // is refused below.
        plugin->receivedSize = received;
        plugin->receivedSha256 = hex(sum, sumLength);
        if (received <= keepLimit) registration(state).keptUploads[plugin->id] = std::move(kept);
        // A mismatch leaves the transfer id in place, so the client can send the file again to the
        // same link.
        if (static_cast<std::int64_t>(received) != plugin->announcedSize) {
          sendJsonError(response, 400, "BAD_REQUEST", "The file's size differs from the announced size.");
          return;
        }
        plugin->uploaded = true;
        // A completed upload closes its link; another one needs a new announcement.
        plugin->transferId.clear();
        response.status = 200;
      });

  router.post("/cloudapi/extensions/ui/([^/]+)/tenants/publishAll",
              [&state](const httplib::Request& request, httplib::Response& response) {
                std::lock_guard lock(state.mutex);
                if (!checkJsonCall(state, request, response)) return;
                SimUiPlugin* plugin = findPlugin(state, request.matches[1], response);
                if (plugin == nullptr) return;
                plugin->published = true;
                nlohmann::ordered_json tenants = nlohmann::ordered_json::array();
                // The reply names all organisations the simulator knows, whatever the plugin's
                // descriptor says.
                for (const auto& [name, id] : state.orgIds)
                  tenants.push_back({{"name", name}, {"id", "urn:ostrel:org:" + id}});
                sendJson(response, 200, tenants, kJsonType);
              });

  router.del("/cloudapi/extensions/ui/([^/]+)/plugin",
             [&state](const httplib::Request& request, httplib::Response& response) {
               std::lock_guard lock(state.mutex);
               if (!checkJsonCall(state, request, response)) return;
               SimUiPlugin* plugin = findPlugin(state, request.matches[1], response);
               if (plugin == nullptr) return;
               // Resetting the flag makes pluginJson report "unavailable" and an empty
               // resourcePath. Clearing the transfer id also closes a link that is still open.
               plugin->uploaded = false;
               plugin->transferId.clear();
               registration(state).keptUploads.erase(plugin->id);
               response.status = 204;
             });

  router.del("/cloudapi/extensions/ui/([^/]+)",
             [&state](const httplib::Request& request, httplib::Response& response) {
               std::lock_guard lock(state.mutex);
               if (!checkJsonCall(state, request, response)) return;
               if (findPlugin(state, request.matches[1], response) == nullptr) return;
               RegistrationState& reg = registration(state);
               std::erase_if(reg.plugins, [&](const SimUiPlugin& p) { return p.id == request.matches[1]; });
               // The kept bytes live in a map of their own under the plugin's id, so erasing the
               // plugin from the list doesn't free them.
               reg.keptUploads.erase(request.matches[1]);
               response.status = 204;
             });
}

}  // namespace kiv::sim
