#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testutil/sandbox.hpp"
#include "util/fd.hpp"

namespace kiv::testing {

// What lies outside a confined worker, for its probes: a unix socket that a
// listener holds at a path and under the same abstract name, open to every
// account so that only the sandbox keeps the worker out; and a paused
// process of the worker's account (this process's own when not root).
class OutsideProcesses {
 public:
  OutsideProcesses();
  ~OutsideProcesses();
  OutsideProcesses(const OutsideProcesses&) = delete;
  OutsideProcesses& operator=(const OutsideProcesses&) = delete;

  const std::string& socketName() const { return name_; }
  pid_t bystander() const { return bystander_; }
  // Whether a connection waits at either listener.
  bool listenerReached() const;
  bool bystanderAlive() const;

 private:
  TempDir dir_;
  std::string name_;
  std::vector<Fd> listeners_;
  pid_t bystander_ = -1;
};

// A stream socket connected to the unix socket `name` (a path, or the
// abstract name); invalid, with errno set, when a step failed.
Fd connectUnix(const std::string& name, bool abstract);

}  // namespace kiv::testing
