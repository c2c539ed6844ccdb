#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kiv::privsep {

// The worker's own system account: not the service account, which owns the
// configuration files and which the threat model counts as an adversary, and
// not one that other daemons share.
inline constexpr std::string_view kWorkerAccount = "tarsel-kiv-worker";

struct WorkerIds {
  uid_t uid = 0;
  gid_t gid = 0;
};
Result<WorkerIds> lookupWorkerAccount();

// What the worker runs under, for the run's log record.
struct Confinement {
  bool dropped = false;         // the worker account, no groups, no capabilities
  int landlockAbi = 0;          // 0: the kernel has no Landlock
  bool landlockScoped = false;  // abstract unix sockets and signals too
  bool syscallFilter = false;
};

// Loads what would otherwise be loaded lazily once the sandbox forbids it:
// the name service modules, OpenSSL's configuration and providers, libcurl,
// the time zone.
void warmUp();

// To the worker account's ids with no supplementary group, checked with
// getresuid/getresgid: no way back to root, hence no capabilities.
Status dropPrivileges(const WorkerIds& ids);

// Everything in order: the drop (given ids, that is as root), no new
// privileges, not dumpable (except in the sanitizer build), Landlock, the
// end of the process with `monitor` (its parent, whose pid it took before
// the fork), the system call filter. Any failure leaves the caller to end
// the process.
Result<Confinement> confineWorker(const std::optional<WorkerIds>& ids, pid_t monitor);

std::string describe(const Confinement& confinement);

}  // namespace kiv::privsep
