// Runs the Drovik simulator on its own, for the demo and for trying the tool by
// hand:
//   kiv-drovik-sim [--amqp-host H] [--amqp-port P] [--amqp-vhost V] [--amqp-ssl true|false]
//                  [--requests-file F] [--help]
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
volatile std::sig_atomic_t dumpRequested = 0;
void requestStop(int) { stopRequested = 1; }
void requestDump(int) { dumpRequested = 1; }

// "METHOD path" of every request served so far, one a line, replacing `file`
// whole, so that a test outside the process never reads half a list.
void dumpRequests(const kiv::sim::DrovikSim& sim, const std::string& file) {
  const std::string partial = file + ".partial";
  std::FILE* out = std::fopen(partial.c_str(), "w");
  if (out == nullptr) return;
  for (const auto& request : sim.requests())
    std::fprintf(out, "%s %s\n", request.method.c_str(), request.path.c_str());
  std::fclose(out);
  std::rename(partial.c_str(), file.c_str());
}

constexpr const char* kUsage =
    "usage: kiv-drovik-sim [--amqp-host H] [--amqp-port P] [--amqp-vhost V] [--amqp-ssl true|false]\n"
    "\n"
    "Serves a simulated Drovik on https://127.0.0.1:<free port> with a certificate made at start, and "
    "prints\n"
    "its URL and administrator login as shell assignments (KIV_DROVIK_URL, KIV_DROVIK_ADMIN,\n"
    "KIV_DROVIK_ADMIN_PASSWORD). Serves until SIGTERM or SIGINT, then reports on standard error\n"
    "what it served.\n"
    "\n"
    "options (the AMQP settings that Drovik hands to connect):\n"
    "  --amqp-host H     broker host\n"
    "  --amqp-port P     broker port\n"
    "  --amqp-vhost V    broker virtual host\n"
    "  --amqp-ssl B      true when the broker uses TLS\n"
    "  --requests-file F on SIGUSR1, write \"METHOD path\" of every request served so far to F\n"
    "  -h, --help        show this text\n";

const char* const kValued[] = {"--amqp-host", "--amqp-port", "--amqp-vhost", "--amqp-ssl", "--requests-file"};
}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "-h" || name == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    bool known = false;
    for (const char* valued : kValued) known = known || name == valued;
    if (!known || i + 1 >= argc) {
      std::fprintf(stderr, "kiv-drovik-sim: %s %s\n%s", known ? "no value for" : "unknown option", name.c_str(),
                   kUsage);
      return 2;
    }
    options[name] = argv[i + 1];
  }

  kiv::sim::DrovikSim sim;
  sim.withRegistration([&options](kiv::sim::RegistrationState& registration) {
    auto& amqp = registration.amqp;
    if (options.count("--amqp-host")) amqp.host = options["--amqp-host"];
    if (options.count("--amqp-port")) amqp.port = options["--amqp-port"];
    if (options.count("--amqp-vhost")) amqp.vhost = options["--amqp-vhost"];
    if (options.count("--amqp-ssl")) amqp.useSsl = options["--amqp-ssl"];
  });
  std::printf("KIV_DROVIK_URL='%s'\nKIV_DROVIK_ADMIN='%s@%s'\nKIV_DROVIK_ADMIN_PASSWORD='%s'\n",
              sim.url().c_str(), kiv::sim::DrovikSim::kAdminUser, kiv::sim::DrovikSim::kAdminOrg,
              kiv::sim::DrovikSim::kAdminPassword);
  std::fflush(stdout);

  std::signal(SIGTERM, requestStop);
  std::signal(SIGINT, requestStop);
  std::signal(SIGUSR1, requestDump);
  // Polled: a signal may land on any of the server's threads.
  while (!stopRequested) {
    ::usleep(50 * 1000);
    if (dumpRequested == 0) continue;
    dumpRequested = 0;
    if (options.count("--requests-file")) dumpRequests(sim, options["--requests-file"]);
  }
  std::fprintf(stderr, "requests=%zu handshakes=%ld connections=%zu\n", sim.requests().size(),
               sim.handshakes(), sim.connections());
  return 0;
}
