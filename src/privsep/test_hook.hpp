#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "privsep/channel.hpp"

// Faults a test can ask of the worker, so that the monitor's side is seen
// against a worker that dies or lies. Only the sandbox build
// (paths::inSandbox()) heeds KIV_TEST_WORKER; the real tool never does.
namespace kiv::privsep {

struct TestHook {
  std::string mode;     // what the worker does once it is confined
  long killAtLine = 0;  // "kill-at-log=N": SIGKILL before sending the N-th log line
  // For "probe", what lies outside the worker: a unix socket that a listener
  // holds at this path and under the same abstract name
  // (KIV_TEST_PROBE_SOCKET), and another process of the worker's account
  // (KIV_TEST_PROBE_PID).
  std::string probeSocket;
  pid_t probePid = 0;
};

std::optional<TestHook> testHookFromEnvironment();

// Runs the hook once the worker is confined: the probes print what the
// sandbox let through and the action runs after them; a dying or lying mode
// never returns.
void runTestHook(const TestHook& hook, const Channel& channel);

}  // namespace kiv::privsep
