#include "privsep/confine.hpp"

#include <curl/curl.h>
#include <execinfo.h>
#include <grp.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): SIGKILL with the POSIX signals
#include <sys/prctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "privsep/landlock.hpp"
#include "privsep/sanitizer_build.hpp"
#include "privsep/syscall_filter.hpp"
#include "util/errno_error.hpp"

namespace kiv::privsep {

Result<WorkerIds> lookupWorkerAccount() {
  const std::string name(kWorkerAccount);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found); rc != 0)
    return fail(errnoError("look up the account " + name, rc));
  if (found == nullptr) return fail(fmt::format("the account {} does not exist", name));
  if (found->pw_uid == 0 || found->pw_gid == 0) return fail(fmt::format("the account {} is root's", name));
  return WorkerIds{found->pw_uid, found->pw_gid};
}

void warmUp() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* resolved = nullptr;
  if (::getaddrinfo("localhost", "443", &hints, &resolved) == 0) ::freeaddrinfo(resolved);
  OPENSSL_init_ssl(
      OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // A context loads the providers; the certificate store is read (allowed
  // by the sandbox) at each handshake, as it is today.
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::tzset();
  // The first stack trace (of an error record) loads the unwinder.
  void* frames[4];
  ::backtrace(frames, 4);
}

Status dropPrivileges(const WorkerIds& ids) {
  if (::setgroups(0, nullptr) != 0) return fail(errnoError("drop the supplementary groups"));
  if (::setresgid(ids.gid, ids.gid, ids.gid) != 0) return fail(errnoError("change to the worker's group"));
  if (::setresuid(ids.uid, ids.uid, ids.uid) != 0) return fail(errnoError("change to the worker's account"));
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0)
    return fail(errnoError("read back the worker's ids"));
  if (ruid != ids.uid || euid != ids.uid || suid != ids.uid || rgid != ids.gid || egid != ids.gid ||
      sgid != ids.gid || ::getgroups(0, nullptr) != 0) {
    return fail("the worker's ids did not change as asked");
  }
  // Root can no longer be regained.
  if (::setuid(0) == 0) return fail("the worker could become root again");
  return {};
}

namespace {

// The worker goes when its monitor goes, however the monitor ends: nobody
// would take what it does, and it would keep the run's secrets, its network
// access and the operator's terminal. A change of credentials clears the
// signal, so it is set after the drop; the filter refuses prctl, so before
// it. A monitor that ended before this is seen in the parent's pid.
Status endWithMonitor(pid_t monitor) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0)
    return fail(errnoError("tie the worker's end to its monitor's"));
  if (::getppid() != monitor) return fail("the monitor ended before the worker was confined");
  return {};
}

}  // namespace

Result<Confinement> confineWorker(const std::optional<WorkerIds>& ids, pid_t monitor) {
  Confinement confinement;
  warmUp();
  if (ids) {
    if (auto dropped = dropPrivileges(*ids); !dropped) return fail(dropped.error());
    confinement.dropped = true;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail(errnoError("set no_new_privs"));
  // Not dumpable: no other process of the account traces it or reads its
  // memory. The sanitizer build's leak checker must trace it; the change of
  // account above would have cleared the flag.
  if (::prctl(PR_SET_DUMPABLE, kSanitizerBuild ? 1 : 0, 0, 0, 0) != 0)
    return fail(errnoError("set whether the worker is dumpable"));
  auto landlock = restrictWithLandlock();
  if (!landlock) return fail(landlock.error());
  confinement.landlockAbi = landlock->abi;
  confinement.landlockScoped = landlock->scoped;
  if (auto tied = endWithMonitor(monitor); !tied) return fail(tied.error());
  if (auto filtered = installSyscallFilter(); !filtered) return fail(filtered.error());
  confinement.syscallFilter = true;
  return confinement;
}

namespace {

std::string describeLandlock(const Confinement& confinement) {
  if (confinement.landlockAbi == 0) return "not offered";
  return fmt::format("ABI {} ({})", confinement.landlockAbi,
                     confinement.landlockScoped ? "files, abstract unix sockets, signals" : "files only");
}

}  // namespace

std::string describe(const Confinement& confinement) {
  return fmt::format("account {}, Landlock {}, system call filter {}",
                     confinement.dropped ? std::string(kWorkerAccount) : "unchanged (not root)",
                     describeLandlock(confinement), confinement.syscallFilter ? "on" : "off");
}

}  // namespace kiv::privsep
