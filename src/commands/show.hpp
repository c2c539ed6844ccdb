#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "store/config_service.hpp"

namespace kiv {

// "show": the Drovik settings `config` holds for the transport in use,
// secrets hidden unless --show-password.
std::unique_ptr<cli::Command> NewShowCommand(const store::ConfigService& config);

// The ignore list that hides the rows of the transport not in use: the two
// enable flags and every Drovik key name containing `filterIn` ("mqtt" or "amqp").
std::string getIgnoredFields(std::string_view filterIn);

// The record as `show` and connect's summary print it: the table of the rows
// `ignored` leaves, or under KIV_OUTPUT=json the same rows with the state a
// script decides on, on the invocation's standard output.
Status printDrovik(const model::System& system, const model::Drovik& drovik, const std::string& ignored,
                   const cli::Invocation& inv);

// The ignore list `show` prints the record with.
std::string showIgnoreList(const std::string& mqttBoot, const std::string& amqpUseSSL, bool showPassword);

}  // namespace kiv
