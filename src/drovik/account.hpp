#pragma once

#include <string>

#include "drovik/session.hpp"
#include "util/error.hpp"
#include "util/peer_text.hpp"

// Drovik users and roles, and the service account under which the Lumtra
// service talks to Drovik.
namespace kiv::drovik {

// A user record as Drovik gave it.
struct DrovikUser {
  PeerText Username;
  PeerText RoleName;      // the user record's "roleNames"
  PeerText XMLNamespace;  // the default namespace of the query result
  PeerText Href;          // where the user is updated
};

inline constexpr const char* kServiceRoleName = "Lumtra-Service";
inline constexpr const char* kFallbackRoleName = "System Administrator";
// The namespace of Drovik's core API documents.
inline constexpr const char* kCoreXmlNamespace = "http://www.tarsel.com/drovik/v1.5";

// Returned when a refused creation gives no reason that can be read.
extern const Error CreateServiceAccountError;  // "Create Service Account Failed."

// The user named exactly `userName` ("can't find Drovik user" when the
// wildcard search finds only others).
Result<DrovikUser> GetDrovikUser(const DrovikSession& session, const std::string& userName);

// The href of the role named exactly `roleName`; "can't find role by <name>"
// when there is none or the query is refused.
Result<std::string> GetRoleHerfByName(const DrovikSession& session, const PeerText& roleName);

// Creates the account in the session's organisation with the "Lumtra-Service"
// role ("System Administrator" when that role does not exist). Only 201 is
// success; any error means the caller should try UpdateServiceAccount.
Status CreateServiceAccount(const DrovikSession& session, const std::string& saUser,
                            const std::string& saPass);

// Sets the password of the existing account `saUser`, keeping its role. Done
// once Drovik answered, whatever the status.
Status UpdateServiceAccount(const DrovikSession& session, const std::string& saUser,
                            const std::string& saPass);

enum class UserDocumentOrder { Create, Update };
// The "root:User" document sent to create or update the account.
std::string buildUserDocument(UserDocumentOrder order, const std::string& saUser, const std::string& saPass,
                              const std::string& roleHref);

}  // namespace kiv::drovik
