#pragma once

#include <iosfwd>
#include <memory>

#include "cli/command.hpp"
#include "commands/root_trust.hpp"
#include "commands/action_outcome.hpp"
#include "drovik/plugin_package.hpp"
#include "drovik/session.hpp"
#include "model/records.hpp"
#include "store/config_service.hpp"

namespace kiv {

// "connect": check the Drovik certificate with the operator, log in, register
// the extension over MQTT or AMQP, make sure of the service account, replace
// the UI plugin, and store the result in `config`.
std::unique_ptr<cli::Command> NewDrovikCommand(
    store::ConfigService& config, drovik::PackageOpener openPackage = drovik::OpenInstalledPluginPackage,
    TrustKeeper trust = {});

// Step 5 over MQTT: a Cloud API extension with its own token. Drovik's values
// must fit the runtime file of `config`.
Status registerMQTT(model::Drovik& newDrovik, const drovik::DrovikSession& session,
                    const store::ConfigService& config);

// Steps 5.1 to 5.4 over AMQP. The broker's fingerprint question is asked on
// the invocation's console; a failure comes back with its step's title.
ActionOutcome registerAMQP(model::Drovik& newDrovik, const drovik::DrovikSession& session,
                           const store::ConfigService& config, const cli::Invocation& inv,
                           const TrustKeeper& trust = {});

}  // namespace kiv
