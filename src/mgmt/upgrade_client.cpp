#include "mgmt/upgrade_client.hpp"

#include <fmt/format.h>

#include <ostream>
#include <thread>

#include "model/version.hpp"
#include "util/text.hpp"

namespace kiv::mgmt {

Result<UpgradeResponse> callJavaService(const std::string& data, const std::string& host,
                                        const std::string& token, bool force) {
  const std::string url = fmt::format("http://{}{}?force={}", host, kUpgradeApi, force);
  auto response = sendJson("POST", url, net::budget::kUpgradeState,
                           {{"Authorization", fmt::format("Bearer {}", token)}}, data);
  if (!response) return fail(response.error());
  auto body = readBody(*response);
  if (!body) return fail(body.error());
  if (response->status != 200)
    return fail(fmt::format("get {} response from management service", response->status));
  return decodeUpgradeResponse(*body);
}

namespace {

// "60 minutes", or "90 seconds" for a bound that is no whole number of minutes.
std::string durationText(std::chrono::milliseconds span) {
  if (span % std::chrono::minutes(1) == std::chrono::milliseconds::zero()) {
    return fmt::format("{} minutes", std::chrono::duration_cast<std::chrono::minutes>(span).count());
  }
  // The cast drops the remainder: 90500 ms also reads "90 seconds".
  return fmt::format("{} seconds", std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

}  // namespace

Status TriggerJavaServiceUpgrade(const std::string& previousVersion, const std::string& accessToken,
                                 const std::string& host, std::ostream& out, const UpgradePolling& polling) {
  const std::string data = encodeUpgradeRequest(previousVersion);
  auto now = [&polling] { return polling.clock ? polling.clock() : std::chrono::steady_clock::now(); };
  const auto started = now();
  // Only the first call starts the upgrade; the later ones ask how it goes.
  for (bool force = true;; force = false) {
    auto result = callJavaService(data, host, accessToken, force);
    if (!result) return fail(result.error());
    if (result->Status == "success") {
      out << "Upgraded the management service successfully.\n";
      printUpgradeResult(*result, out);
      return {};
    }
    if (result->Status == "failed") {
      return fail(fmt::format("upgrade from {} to {} failed : {}", previousVersion, model::kRunningVersion,
                              result->Cause));
    }
    if (polling.progress) polling.progress(*result);
    // The run holds the configuration lock while it waits: a service that
    // says "running" for ever must not keep it for ever.
    if (now() - started + polling.interval > polling.limit) {
      return fail(fmt::format("the upgrade from {} to {} did not finish within {}: check the management "
                              "service, then run \"kiv upgrade\" again",
                              previousVersion, model::kRunningVersion, durationText(polling.limit)),
                  ErrorKind::Temporary);
    }
    if (polling.sleep)
      polling.sleep(polling.interval);
    else
      std::this_thread::sleep_for(polling.interval);
  }
}

void printUpgradeResult(const UpgradeResponse& result, std::ostream& out) {
  std::string text = "  [Upgrade Task]\n";
  for (const UpgradeStep& step : result.Steps) text += fmt::format("     {} : {}\n", step.ID, step.Complete);
  out << text << std::flush;
}

}  // namespace kiv::mgmt
