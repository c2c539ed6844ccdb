#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "mgmt/records.hpp"
#include "mgmt/service_call.hpp"
#include "util/error.hpp"

namespace kiv::mgmt {

// How an upgrade waits between two polls of a running upgrade, and for how
// long in all.
struct UpgradePolling {
  std::chrono::milliseconds interval{3000};
  // Waits `interval`; std::this_thread::sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Told of every reply of an upgrade that is still running.
  std::function<void(const UpgradeResponse&)> progress;
  // No poll waits past this, counted from the first call. The service's own
  // steps (a backup, a database migration) take minutes, not an hour.
  std::chrono::milliseconds limit{std::chrono::minutes(60)};
  // The time; std::chrono::steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// POST "http://<host>/api/kiv-local/system-upgrade?force=<force>" with `data`
// and the bearer `token`. Only status 200 is success ("get <status> response
// from management service" otherwise).
Result<UpgradeResponse> callJavaService(const std::string& data, const std::string& host,
                                        const std::string& token, bool force);

// Upgrades the management service from `previousVersion` (the System
// record's) and waits until it is done: the first call forces the upgrade,
// later calls only ask how it goes. On "success" prints the success line and
// the report on `out`; "failed", a failed call and an upgrade still running
// when the next wait would pass `polling.limit` are returned as errors.
// `accessToken` is the logged-in Drovik session's.
Status TriggerJavaServiceUpgrade(const std::string& previousVersion, const std::string& accessToken,
                                 const std::string& host, std::ostream& out,
                                 const UpgradePolling& polling = {});

// "  [Upgrade Task]" and one line "     <id> : <true|false>" per step.
void printUpgradeResult(const UpgradeResponse& result, std::ostream& out);

}  // namespace kiv::mgmt
