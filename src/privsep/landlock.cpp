#include "privsep/landlock.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "privsep/sanitizer_build.hpp"
#include "util/errno_error.hpp"
#include "util/fd.hpp"

// Rights newer than the kernel headers this is built against.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace kiv::privsep {
namespace {

constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kReadDir = LANDLOCK_ACCESS_FS_READ_DIR;

// The ruleset's attributes as ABI 6 lays them out, which older headers
// stop short of. An older kernel takes the longer structure as long as the
// fields it does not know are zero.
struct RulesetAttributes {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;
  std::uint64_t scoped = 0;
};

// From ABI 6 on, abstract unix sockets (which no file right covers) and
// signals are scoped to the process's own domain: it reaches no listener of
// another process by a name, and stops or kills no other worker.
constexpr int kScopingAbi = 6;
constexpr std::uint64_t kScoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;

// Every right of each ABI version: the ruleset handles all the kernel knows,
// so whatever is not granted below is refused.
std::uint64_t handledRights(int abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: bits 0 to 12
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

struct Readable {
  const char* path;
  bool directory;
};

// Certificate stores and OpenSSL's configuration, the resolver's files, the
// time zone, and the shared libraries that a lazily loaded module may still
// need. Nothing of the configuration store, the log or the user database.
constexpr std::array kReadable{
    Readable{"/etc/ssl", true},
    Readable{"/etc/ca-certificates", true},
    Readable{"/usr/share/ca-certificates", true},
    Readable{"/usr/local/share/ca-certificates", true},
    Readable{"/usr/lib/ssl", true},
    Readable{"/etc/hosts", false},
    Readable{"/etc/resolv.conf", false},
    Readable{"/etc/nsswitch.conf", false},
    Readable{"/etc/host.conf", false},
    Readable{"/etc/gai.conf", false},
    Readable{"/etc/services", false},
    Readable{"/etc/protocols", false},
    Readable{"/etc/localtime", false},
    Readable{"/usr/share/zoneinfo", true},
    Readable{"/usr/lib", true},
    Readable{"/lib", true},
};

Status allowReading(int ruleset, const Readable& readable) {
  Fd beneath(::open(readable.path, O_PATH | O_CLOEXEC));
  if (!beneath) return {};  // what the machine lacks needs no rule
  landlock_path_beneath_attr rule{};
  rule.allowed_access = readable.directory ? (kReadFile | kReadDir) : kReadFile;
  rule.parent_fd = beneath.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
    // A path that turned out to be a file where a directory was expected.
    if (errno == EINVAL && readable.directory) {
      rule.allowed_access = kReadFile;
      if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0) return {};
    }
    return fail(errnoError("add a Landlock rule for", readable.path));
  }
  return {};
}

}  // namespace

Result<LandlockGiven> restrictWithLandlock() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return LandlockGiven{};
    return fail(errnoError("query the Landlock version"));
  }
  const LandlockGiven given{static_cast<int>(abi), abi >= kScopingAbi};
  RulesetAttributes attributes;
  attributes.handledAccessFs = handledRights(given.abi);
  if (given.scoped) attributes.scoped = kScoped;
  Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset) return fail(errnoError("create the Landlock ruleset"));
  for (const Readable& readable : kReadable) {
    if (auto added = allowReading(ruleset.get(), readable); !added) return fail(added.error());
  }
  // The leak checker reads the process's memory map when the worker ends.
  if (kSanitizerBuild) {
    if (auto added = allowReading(ruleset.get(), {"/proc", true}); !added) return fail(added.error());
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(errnoError("set no_new_privs"));
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0)
    return fail(errnoError("enforce the Landlock ruleset"));
  return given;
}

}  // namespace kiv::privsep
