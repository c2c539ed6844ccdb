#pragma once

#include <iosfwd>
#include <memory>

#include "cli/command.hpp"
#include "commands/action_outcome.hpp"
#include "drovik/session.hpp"
#include "model/records.hpp"

namespace kiv {

// "connect": check the Drovik certificate with the operator, log in, register
// the extension over MQTT or AMQP, make sure of the service account, replace
// the UI plugin, and store the result.
std::unique_ptr<cli::Command> NewDrovikCommand();

// Step 5 over MQTT: a Cloud API extension with its own token.
Status registerMQTT(model::Drovik& newDrovik, const drovik::DrovikSession& session);

// Steps 5.1 to 5.4 over AMQP. The broker's fingerprint question is asked on
// the invocation's console; a failure comes back with its step's title.
ActionOutcome registerAMQP(model::Drovik& newDrovik, const drovik::DrovikSession& session,
                           const cli::Invocation& inv);

}  // namespace kiv
