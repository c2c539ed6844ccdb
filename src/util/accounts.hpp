#pragma once

#include <string>

#include "util/error.hpp"

#include "util/fd.hpp"

namespace kiv {

// True when the current user's numeric id is 0.
bool IsRootUser();

// Makes sure a file exists at the (on-disk) path; a new one is created empty
// with mode 0660 and, when running as root, owned by the service account. An
// existing file (a symbolic link to one included) is left as it is. Errors name
// the file `shownName` (its real name in the sandbox build), the path when empty.
Status PrepareFileForKiv(const std::string& path, const std::string& shownName = {});

// What becomes of a file that openFileForKiv finds already there.
enum class ExistingFile {
  Keep,                  // owner and mode stay
  GiveToServiceAccount,  // as root: owned by the service account, mode 0660
};

// Opens the file at the (on-disk) path for `flags` (O_WRONLY | O_APPEND, ...)
// the way every file in a directory that another account may change is opened
// (util/safe_open.hpp): a final symbolic link, a FIFO or a file with more than
// one link is refused. A missing file is created as PrepareFileForKiv creates
// it, owner and mode set on the descriptor.
// Errors name the file as PrepareFileForKiv's do.
Result<Fd> openFileForKiv(const std::string& path, int flags, ExistingFile existing = ExistingFile::Keep,
                          const std::string& shownName = {});

struct AccountIds {
  unsigned uid = 0;
  unsigned gid = 0;
};
// The user and primary group ids of the service account "tarsel-kiv".
Result<AccountIds> lookupServiceAccount();

}  // namespace kiv
