#include "mgmt/upgrade_client.hpp"

#include <fmt/format.h>

#include <ostream>
#include <thread>

#include "model/version.hpp"

namespace kiv::mgmt {

Result<UpgradeResponse> callJavaService(const std::string& data, const std::string& host,
                                        const std::string& token, bool force) {
  const std::string url = fmt::format("http://{}{}?force={}", host, kUpgradeApi, force);
  auto response = sendJson("POST", url, {{"Authorization", fmt::format("Bearer {}", token)}}, data);
  if (!response) return fail(response.error());
  auto body = readBody(*response);
  if (!body) return fail(body.error());
  if (response->status != 200)
    return fail(fmt::format("get {} response from management service", response->status));
  return decodeUpgradeResponse(*body);
}

Status TriggerJavaServiceUpgrade(const std::string& previousVersion, const std::string& accessToken,
                                 const std::string& host, std::ostream& out, const UpgradePolling& polling) {
  const std::string data = encodeUpgradeRequest(previousVersion);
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
