#include "util/accounts.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util/paths.hpp"

namespace kiv {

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
  if (rc != 0) return fail("user: lookup username " + name + ": " + std::strerror(rc));
  if (found == nullptr) return fail("user: unknown user " + name);
  return AccountIds{found->pw_uid, found->pw_gid};
}

Status PrepareFileForKiv(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return {};

  auto account = lookupServiceAccount();
  if (!account) return fail(account.error());

  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  if (IsRootUser()) {
    if (::fchown(fd, account->uid, account->gid) != 0) {
      std::string reason = std::strerror(errno);
      ::close(fd);
      return fail("chown " + path + ": " + reason);
    }
    if (::fchmod(fd, 0660) != 0) {
      std::string reason = std::strerror(errno);
      ::close(fd);
      return fail("chmod " + path + ": " + reason);
    }
  }
  ::close(fd);
  return {};
}

}  // namespace kiv
