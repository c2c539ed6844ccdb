// Runs the Drovik simulator on its own, for the demo and for trying the tool by
// hand:
//   kiv-drovik-sim [--amqp-host H] [--amqp-port P] [--amqp-vhost V] [--amqp-ssl true|false]
// prints "KIV_DROVIK_URL='https://127.0.0.1:<port>'" and the administrator's
// login as shell assignments, then serves until a termination signal arrives.
// At the end it reports on standard error what it served: requests, completed
// TLS handshakes and client connections.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <string>

#include "sim/drovik_sim.hpp"
#include "sim/drovik_sim_registration.hpp"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];

  kiv::sim::DrovikSim sim;
  {
    std::lock_guard lock(sim.state().mutex);
    auto& amqp = kiv::sim::registration(sim.state()).amqp;
    if (options.count("--amqp-host")) amqp.host = options["--amqp-host"];
    if (options.count("--amqp-port")) amqp.port = options["--amqp-port"];
    if (options.count("--amqp-vhost")) amqp.vhost = options["--amqp-vhost"];
    if (options.count("--amqp-ssl")) amqp.useSsl = options["--amqp-ssl"];
  }
  std::printf("KIV_DROVIK_URL='%s'\nKIV_DROVIK_ADMIN='%s@%s'\nKIV_DROVIK_ADMIN_PASSWORD='%s'\n",
              sim.url().c_str(), kiv::sim::DrovikSim::kAdminUser, kiv::sim::DrovikSim::kAdminOrg,
              kiv::sim::DrovikSim::kAdminPassword);
  std::fflush(stdout);

  std::signal(SIGTERM, requestStop);
  std::signal(SIGINT, requestStop);
  while (!stopRequested) ::pause();
  std::fprintf(stderr, "requests=%zu handshakes=%ld connections=%zu\n", sim.requests().size(),
               sim.handshakes(), sim.connections());
  return 0;
}
