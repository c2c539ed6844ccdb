#pragma once

#include "util/error.hpp"

namespace kiv::privsep {

// Loads the worker's seccomp filter: a refusing default (EPERM) and an
// allow-list of what a process that talks TLS over IP sockets it opens
// itself, reads descriptors it holds and writes to the ones it inherited
// needs. Files open for reading only; no unix or netlink socket of its own
// (but for libcurl's socket pairs); no execve, ptrace, mount, fork, kill of
// another process, or terminal input injection. Needs no_new_privs or root.
Status installSyscallFilter();

}  // namespace kiv::privsep
