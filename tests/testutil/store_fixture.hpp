#pragma once

#include <gtest/gtest.h>

#include <string>

#include "store/config_service.hpp"
#include "testutil/sandbox.hpp"

namespace kiv::testing {

// A test whose file locations resolve into a fresh sandbox, with a fresh
// configuration store and the sandbox's fake systemctl first on PATH.
class StoreSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A default system file and the store loaded from it, as after the pre-run hook.
  void initialiseSystemFile();

  Sandbox sandbox;
  store::ConfigService configStore;  // what the commands under test are handed

 private:
  std::string savedPath_;
};

}  // namespace kiv::testing
