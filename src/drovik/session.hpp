#pragma once

#include <memory>
#include <string>

#include "model/records.hpp"
#include "net/http.hpp"
#include "util/error.hpp"
#include "util/peer_text.hpp"
#include "util/x509.hpp"

namespace kiv::drovik {

// A logged-in provider session: every Drovik operation is a method of it (or
// takes it) and sends its requests through `GetClient()`, which adds the
// access token.
struct DrovikSession {
  std::string AccessToken;
  std::string OrgID;  // "location" up to its first "@"
  PeerText OrgName;
  PeerText RoleName;  // the first of "roles"
  std::string URL;
  std::string PluginName;
  std::string Username;
  std::shared_ptr<net::HttpClient> drovikClient;

  const std::shared_ptr<net::HttpClient>& GetClient() const { return drovikClient; }
};

inline constexpr const char* kProviderSessionPath = "/cloudapi/1.0.0/sessions/provider";
inline constexpr const char* kAccessTokenHeader = "X-Tarsel-Ostrel-Access-Token";
inline constexpr const char* kPluginName = "Lumtra";

// Logs in to `drovik.URL` as `drovik.Username` (user@organisation) with
// `drovik.Password`, trusting `cert` besides the system's roots. A refused
// login gives "Can't login Drovik with the following:" with the URL, user name
// and masked password and the server's reason.
Result<DrovikSession> NewDrovikSession(const model::Drovik& drovik, const X509Ptr& cert);

}  // namespace kiv::drovik
