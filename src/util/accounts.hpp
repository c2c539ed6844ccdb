#pragma once

#include <string>

#include "util/error.hpp"

namespace kiv {

// True when the current user's numeric id is 0.
bool IsRootUser();

// Makes sure a file exists at the (on-disk) path; a new one is created empty
// with mode 0660 and, when running as root, owned by the service account.
Status PrepareFileForKiv(const std::string& path);

struct AccountIds {
  unsigned uid = 0;
  unsigned gid = 0;
};
// The user and primary group ids of the service account "tarsel-kiv".
Result<AccountIds> lookupServiceAccount();

}  // namespace kiv
