#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "drovik/session.hpp"
#include "sim/drovik_sim.hpp"
#include "sim/drovik_sim_registration.hpp"
#include "testutil/log_capture.hpp"

namespace kiv::testing {

// A test log, a Drovik simulator and a provider session logged in to it.
class DrovikSessionTest : public ::testing::Test {
 protected:
  DrovikSessionTest();

  // "METHOD /path" of every request the simulator received after the login.
  std::vector<std::string> calls() const;
  // The same, only those whose path starts with `prefix`.
  std::vector<std::string> callsUnder(const std::string& prefix) const;
  // Fails when `secret` (or its XML-escaped form) is anywhere in the log:
  // in a record's fields, a traced request or a traced reply.
  void expectNotLogged(const std::string& secret) const;

  LogCapture log_;
  sim::DrovikSim sim_;
  drovik::DrovikSession session_;
};

// A zip archive at `path` with these entries (name, content), in order.
void writeZip(const std::filesystem::path& path,
              const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace kiv::testing
