#pragma once

#include <memory>

#include "cli/command.hpp"
#include "privsep/monitor_session.hpp"
#include "privsep/worker_link.hpp"
#include "store/config_service.hpp"

namespace kiv::privsep {

// The action as the monitor runs it: forked into a worker that confines
// itself (privsep/confine.hpp) and runs `action` with the standard streams
// inherited, while this process answers its requests by `table` and, from
// its outcome, takes back the records for the post-run hook, the failure
// note and the action's status. A worker that dies or lies leaves one line
// on standard error, no record taken, and a failed run; the lock goes with
// the tree as for every failed action.
cli::Action inWorker(cli::Action action, CommandTable table, std::shared_ptr<WorkerLink> link,
                     store::ConfigService& config);

}  // namespace kiv::privsep
