/*
 * Checks which process opens the connections when the tool talks to its two services. Relays stand
 * in front of the simulators, record the owner of each connection, and hand that list to
 * expectConfinedWorkers.
 */
#include <gtest/gtest.h>

#include "sim/mgmt_sim.hpp"
#include "testutil/connect_fixture.hpp"
#include "testutil/owner_relay.hpp"
#include "testutil/text_checks.hpp"

// The management service and Drovik as k8s-cluster and upgrade reach them:
// through relays that note who opened each connection.
namespace kiv::testing {
namespace {

class PrivsepPeers : public ConnectTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mgmt_.start());
    mgmt_.setClusters({{"1", "c-17", "delta", "org1", ""}});
    auto args = connectArgs({"--mqtt"});
    // Connecting through the relay stores the relay's address as the endpoint, so a later upgrade
    // passes through it as well.
    args[1] = "--url=https://127.0.0.1:" + std::to_string(drovik_.port()) + "/";
    auto connected = sandbox_.run(args, "yes\n");
    ASSERT_TRUE(contains(connected.out, "Successfully connected")) << connected.out << connected.err;
  }

  sim::MgmtSim mgmt_;
  // Built from sim_, which belongs to the base class and thus exists before this member.
  OwnerRecordingRelay drovik_{sim_.port()};
};

TEST_F(PrivsepPeers, TheClusterListComesThroughTheConfinedWorker) {
  // The relay takes port 8086 and passes on to the simulator, which listens elsewhere.
  OwnerRecordingRelay service(mgmt_.port(), 8086);
  auto listed = sandbox_.run({"k8s-cluster", "list"});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_TRUE(contains(listed.out, "| c-17   | delta        | org1     |")) << listed.out;
  expectConfinedWorkers(service.owners());
}

TEST_F(PrivsepPeers, AnUpgradeTalksToDrovikOnlyFromTheConfinedWorker) {
  // Connections made by SetUp are counted first and left out below.
  const std::size_t before = drovik_.owners().size();
  auto upgraded = sandbox_.run(
      {"upgrade", "--admin-user=" + std::string(sim::DrovikSim::kAdminUser) + "@" + sim::DrovikSim::kAdminOrg,
       "--admin-pass=" + std::string(sim::DrovikSim::kAdminPassword)});
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  EXPECT_TRUE(contains(upgraded.out, "Upgraded the plugin of Lumtra successfully."))
      << upgraded.out << upgraded.err;
  auto owners = drovik_.owners();
  // An upgrade that bypassed the relay would otherwise leave an empty range to check.
  ASSERT_GT(owners.size(), before);
  expectConfinedWorkers({owners.begin() + static_cast<long>(before), owners.end()});
}

}  // namespace
}  // namespace kiv::testing
