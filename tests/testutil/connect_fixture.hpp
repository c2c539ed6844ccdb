#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/drovik_sim.hpp"
#include "sim/drovik_sim_registration.hpp"
#include "testutil/sandbox.hpp"

namespace kiv::testing {

// A prepared sandbox (system file created, plugin package in place) and a
// Drovik simulator, for running `kiv-sandbox connect` end to end.
class ConnectTest : public ::testing::Test {
 public:
  static constexpr const char* kServicePass = "Serv1ce!Pass";
  static constexpr const char* kBrokerPass = "Br0ker/Pass?@:%";

  ConnectTest();

  // The connect command line for this simulator; `extra` is appended.
  std::vector<std::string> connectArgs(const std::vector<std::string>& extra = {}) const;
  RunResult connect(const std::vector<std::string>& extra, const std::string& answers) const;

  // "METHOD /path" of every request the simulator received.
  std::vector<std::string> calls() const;
  std::string runtimeFile() const { return readFile(sandbox_.runtimeFile()); }
  // Fails when a secret shows in the output, the error output or the log.
  void expectSecretsHidden(const RunResult& result, const std::vector<std::string>& secrets) const;

  Sandbox sandbox_;
  sim::DrovikSim sim_;
  std::string pluginBytes_;
};

}  // namespace kiv::testing
