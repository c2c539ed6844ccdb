/*
 * Points the process's PATH and its file locations at the fixture's sandbox before each test, and
 * restores the saved PATH after it.
 */
#include "testutil/store_fixture.hpp"

#include <cstdlib>

#include "store/config_service.hpp"
#include "util/paths.hpp"

namespace kiv::testing {

void StoreSandboxTest::SetUp() {
  const char* path = std::getenv("PATH");
  savedPath_ = path != nullptr ? path : "";
  ::setenv("PATH", sandbox.env().at("PATH").c_str(), 1);
  paths::setSandboxRoot(sandbox.root().string());
}

void StoreSandboxTest::TearDown() {
  paths::setSandboxRoot("");
  ::setenv("PATH", savedPath_.c_str(), 1);
}

void StoreSandboxTest::initialiseSystemFile() {
  // A failed ASSERT leaves just this function; the calling test goes on unless it checks for fatal
  // failures.
  ASSERT_TRUE(configStore.NewCreateFileWithDefaultCipher("/etc/KIVSystem"));
}

}  // namespace kiv::testing
