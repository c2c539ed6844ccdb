#include "privsep/syscall_filter.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "privsep/sanitizer_build.hpp"
#include "util/errno_error.hpp"

namespace kiv::privsep {
namespace {

using FilterPtr = std::unique_ptr<void, decltype(&seccomp_release)>;

// Allowed whatever their arguments: memory, time, signals to itself, reading
// and writing descriptors it holds, sockets it opened, waiting on them.
constexpr const char* kAllowed[] = {
    "read",
    "readv",
    "pread64",
    "preadv",
    "write",
    "writev",
    "close",
    "fstat",
    "newfstatat",
    "stat",
    "lstat",
    "statx",
    "statfs",
    "fstatfs",
    "access",
    "faccessat",
    "faccessat2",
    "readlink",
    "readlinkat",
    "getdents",
    "getdents64",
    "getcwd",
    "pipe",
    "pipe2",
    "eventfd2",
    "connect",  // no bind: the worker only dials out
    "getsockname",
    "getpeername",
    "getsockopt",
    "setsockopt",
    "sendto",
    "recvfrom",
    "sendmsg",
    "recvmsg",
    "sendmmsg",
    "recvmmsg",
    "shutdown",
    "poll",
    "ppoll",
    "select",
    "pselect6",
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "brk",
    "mmap",
    "munmap",
    "mremap",
    "mprotect",
    "madvise",
    "mlock",
    "munlock",
    "futex",
    "get_robust_list",
    "set_robust_list",
    "set_tid_address",
    "rseq",
    "sched_yield",
    "sched_getaffinity",
    "nanosleep",
    "clock_nanosleep",
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "time",
    "getrandom",
    "getpid",
    "gettid",
    "getppid",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getresuid",
    "getresgid",
    "getgroups",
    "uname",
    "sysinfo",
    "getrlimit",
    "prlimit64",
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "sigaltstack",
    "restart_syscall",
    "exit",
    "exit_group",
    "umask",
    "membarrier",
    "getrusage",
    "times",
};

// Only in the sanitizer build: LeakSanitizer clones a helper task that
// stops the worker's threads with ptrace and waits for them.
constexpr const char* kSanitizerAllowed[] = {
    "ptrace", "wait4",  "waitid", "prctl", "clone", "process_vm_readv", "sched_setaffinity",
    "kill",   "tgkill", "tkill"};

Status allow(scmp_filter_ctx filter, const char* name) {
  const int number = seccomp_syscall_resolve_name(name);
  if (number == __NR_SCMP_ERROR) return {};  // not on this architecture
  if (int rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0); rc != 0)
    return fail(errnoError(std::string("allow the system call ") + name, -rc));
  return {};
}

// One comparison of a system call's argument; libseccomp's SCMP_A* macros
// are C compound literals.
scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  scmp_arg_cmp comparison{};
  comparison.arg = index;
  comparison.op = op;
  comparison.datum_a = a;
  comparison.datum_b = b;
  return comparison;
}

template <typename... Conditions>
Status allowWhen(scmp_filter_ctx filter, int number, Conditions... conditions) {
  if (int rc = seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, sizeof...(Conditions), conditions...);
      rc != 0)
    return fail(errnoError("add a system call rule", -rc));
  return {};
}

Status answer(scmp_filter_ctx filter, int number, int error) {
  if (int rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<std::uint32_t>(error)), number, 0);
      rc != 0)
    return fail(errnoError("add a system call rule", -rc));
  return {};
}

// Allows `number` when its first argument, a descriptor, is none of the
// standard streams. The kernel reads a descriptor from the low 32 bits of
// its register, so the rules look at those bits only, and a value with high
// bits set cannot pass as a large descriptor: any of bits 2 to 31 set, or
// exactly 3. Further conditions on other arguments hold in every rule.
template <typename... Conditions>
Status allowPastTheStandardStreams(scmp_filter_ctx filter, int number, Conditions... conditions) {
  for (unsigned bit = 2; bit < 32; ++bit) {
    const scmp_datum_t set = scmp_datum_t{1} << bit;
    if (auto s = allowWhen(filter, number, argument(0, SCMP_CMP_MASKED_EQ, set, set), conditions...); !s)
      return s;
  }
  return allowWhen(filter, number, argument(0, SCMP_CMP_MASKED_EQ, 0xffffffffULL, 3), conditions...);
}

// The standard streams are open files the worker shares with whatever
// started kiv (a terminal, a script's log opened for appending): it may
// write to them and ask how they are, never change them for the others. So
// no file status flags (non-blocking, appending, direct), no locks, no
// moving or writing at an offset, and no copy of them that the rules below
// would no longer recognise.
Status addStandardStreamRules(scmp_filter_ctx filter) {
  for (int number : {SCMP_SYS(fcntl), SCMP_SYS(lseek), SCMP_SYS(pwrite64), SCMP_SYS(dup), SCMP_SYS(dup2),
                     SCMP_SYS(dup3)}) {
    if (auto s = allowPastTheStandardStreams(filter, number); !s) return s;
  }
  for (int command : {F_GETFL, F_GETFD, F_SETFD}) {
    if (auto s = allowWhen(filter, SCMP_SYS(fcntl), argument(1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(command)));
        !s)
      return s;
  }
  return allowPastTheStandardStreams(filter, SCMP_SYS(ioctl),
                                     argument(1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(FIONBIO)));
}

// The rules that look at arguments.
Status addConditionalRules(scmp_filter_ctx filter) {
  if (auto s = addStandardStreamRules(filter); !s) return s;
  // Opening for reading only: no write access, no creating, no truncating.
  constexpr scmp_datum_t kWriting = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
  if (auto s = allowWhen(filter, SCMP_SYS(openat), argument(2, SCMP_CMP_MASKED_EQ, kWriting, 0)); !s)
    return s;
  if (auto s = allowWhen(filter, SCMP_SYS(open), argument(1, SCMP_CMP_MASKED_EQ, kWriting, 0)); !s) return s;
  // openat2 hides its flags in a structure the filter cannot read; the C
  // library falls back to openat on ENOSYS, as it does for clone3.
  if (auto s = answer(filter, SCMP_SYS(openat2), ENOSYS); !s) return s;
  if (auto s = answer(filter, SCMP_SYS(clone3), ENOSYS); !s) return s;
  // Threads (libcurl's resolver) but no new process.
  if (!kSanitizerBuild) {
    if (auto s =
            allowWhen(filter, SCMP_SYS(clone), argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
        !s)
      return s;
  }
  // Sockets for the peers and name resolution only. No unix socket: with
  // one the worker could connect to a listener of another account and hand
  // it a descriptor (the operator's terminal, the channel). No netlink: the
  // C library's address sorting does without it (it then assumes both
  // families are configured).
  for (int domain : {AF_INET, AF_INET6}) {
    if (auto s =
            allowWhen(filter, SCMP_SYS(socket), argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(domain)));
        !s)
      return s;
  }
  // libcurl's threaded resolver signals each lookup's end on a pair of
  // stream sockets, and fails the lookup without one. A pair is connected
  // only to itself; without a unix socket to pass one end on, it reaches
  // nobody.
  constexpr scmp_datum_t kTypeFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
  if (auto s = allowWhen(filter, SCMP_SYS(socketpair), argument(0, SCMP_CMP_EQ, AF_UNIX),
                         argument(1, SCMP_CMP_MASKED_EQ, 0xffffffffULL & ~kTypeFlags, SOCK_STREAM),
                         argument(2, SCMP_CMP_EQ, 0));
      !s)
    return s;
  // Asking about a terminal or a socket (and making a socket non-blocking,
  // above); never TIOCSTI, which would type into the operator's terminal.
  for (unsigned long request : {static_cast<unsigned long>(TCGETS), static_cast<unsigned long>(TIOCGWINSZ),
                                static_cast<unsigned long>(FIONREAD)}) {
    if (auto s = allowWhen(filter, SCMP_SYS(ioctl), argument(1, SCMP_CMP_EQ, request)); !s) return s;
  }
  // Signals to itself only (abort, raise).
  const auto self = static_cast<scmp_datum_t>(::getpid());
  if (!kSanitizerBuild) {
    if (auto s = allowWhen(filter, SCMP_SYS(tgkill), argument(0, SCMP_CMP_EQ, self)); !s) return s;
    if (auto s = allowWhen(filter, SCMP_SYS(kill), argument(0, SCMP_CMP_EQ, self)); !s) return s;
    for (int option : {PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE}) {
      if (auto s =
              allowWhen(filter, SCMP_SYS(prctl), argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(option)));
          !s)
        return s;
    }
  }
  return {};
}

}  // namespace

Status installSyscallFilter() {
  FilterPtr filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)), &seccomp_release);
  if (!filter) return fail("create the system call filter");
  for (const char* name : kAllowed) {
    if (auto s = allow(filter.get(), name); !s) return s;
  }
  if (kSanitizerBuild) {
    for (const char* name : kSanitizerAllowed) {
      if (auto s = allow(filter.get(), name); !s) return s;
    }
  }
  if (auto s = addConditionalRules(filter.get()); !s) return s;
  if (int rc = seccomp_load(filter.get()); rc != 0)
    return fail(errnoError("load the system call filter", -rc));
  return {};
}

}  // namespace kiv::privsep
