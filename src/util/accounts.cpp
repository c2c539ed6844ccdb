/*
 * Looks up accounts in the passwd database and opens files so that those root creates belong to
 * the service account with mode 0660. PrepareFileForKiv leaves a present file alone and otherwise
 * has openFileForKiv create it. Owner and mode are changed through the open descriptor, so they
 * reach the file that was opened even if its path changes meanwhile.
 */
#include "util/accounts.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "util/errno_error.hpp"
#include "util/paths.hpp"
#include "util/safe_open.hpp"

namespace kiv {

// Goes by the real uid, not the effective one; a failed lookup or a uid without a passwd entry
// counts as not root.
bool IsRootUser() {
  std::vector<char> buffer(16384);
  passwd pwd{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pwd, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  return found->pw_uid == 0;
}

Result<AccountIds> lookupServiceAccount() {
  std::vector<char> buffer(16384);
  passwd pwd{};
  passwd* found = nullptr;
  const std::string name(paths::kServiceAccount);
  int rc = getpwnam_r(name.c_str(), &pwd, buffer.data(), buffer.size(), &found);
  // getpwnam_r returns its error number instead of setting errno; zero with a null result means
  // that there is no such user.
  if (rc != 0) return fail(errnoError("user: lookup username " + name, rc));
  if (found == nullptr) return fail("user: unknown user " + name);
  return AccountIds{found->pw_uid, found->pw_gid};
}

namespace {
// Changes only what differs, so that a file already right needs no write access.
Status giveToServiceAccount(int fd, const AccountIds& account, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errnoError("stat", path));
  if ((st.st_uid != account.uid || st.st_gid != account.gid) && ::fchown(fd, account.uid, account.gid) != 0) {
    return fail(errnoError("chown", path));
  }
  // The umask cuts the mode given at creation: under 022, 0660 becomes 0640, and this restores the
  // group's write bit.
  if ((st.st_mode & 07777) != 0660 && ::fchmod(fd, 0660) != 0) return fail(errnoError("chmod", path));
  return {};
}
}  // namespace

Result<Fd> openFileForKiv(const std::string& path, int flags, ExistingFile existing,
                          const std::string& shownName) {
  const std::string& shown = shownName.empty() ? path : shownName;
  std::optional<AccountIds> account;
  bool created = false;
  auto where = resolveFile(path, shown, FinalLink::Refuse);
  if (!where) return fail(where.error());
  auto fd = openInDir(*where, flags);
  if (!fd && fd.error().systemErrno() == ENOENT) {
    // Looked up before creating, so an unknown account fails without leaving a new file behind.
    auto found = lookupServiceAccount();
    if (!found) return fail(found.error());
    account = *found;
    // O_EXCL: what is created here is a new file, never a link's target.
    fd = openInDir(*where, flags | O_CREAT | O_EXCL, 0660);
    created = fd.has_value();
    // Another process created the file since the first open; it is opened as an existing one and
    // created stays false, so `existing` decides whether it is handed over.
    if (!fd && fd.error().systemErrno() == EEXIST) fd = openInDir(*where, flags);
  }
  if (!fd) return fail(fd.error());

  if (IsRootUser() && (created || existing == ExistingFile::GiveToServiceAccount)) {
    // Still empty when the first open succeeded, since only the creating path looks the account
    // up.
    if (!account) {
      auto found = lookupServiceAccount();
      if (!found) return fail(found.error());
      account = *found;
    }
    if (auto given = giveToServiceAccount(fd->get(), *account, shown); !given) return fail(given.error());
  }
  return fd;
}

Status PrepareFileForKiv(const std::string& path, const std::string& shownName) {
  // Read later through a link where root alone controls the way, so looked
  // at the same way: a file there is left as it is.
  auto present = statRegularFile(path, shownName.empty() ? path : shownName, FinalLink::Follow);
  if (!present) return fail(present.error());
  if (*present) return {};
  // Only the creation matters: the descriptor closes on return, and Keep leaves alone a file that
  // appeared after the check above.
  auto fd = openFileForKiv(path, O_RDWR | O_APPEND, ExistingFile::Keep, shownName);
  if (!fd) return fail(fd.error());
  return {};
}

}  // namespace kiv
