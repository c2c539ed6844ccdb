// Starts and stops the local RabbitMQ of the broker tests, for CTest's
// set-up and clean-up steps and for scripts:
//   kiv-test-broker start   make sure a broker runs (reusing a running one) and
//                           print its settings as shell assignments, with
//                           KIV_TEST_BROKER_STARTED=1 when this call started it
//   kiv-test-broker stop    stop the node when the fixture started it
#include <cstdio>
#include <string>

#include "testutil/broker.hpp"

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  using kiv::testing::LocalBroker;
  if (command == "stop") {
    auto stopped = LocalBroker::stopForFixture();
    if (!stopped) std::fprintf(stderr, "%s\n", stopped.error().message().c_str());
    return stopped ? 0 : 1;
  }
  if (command != "start") {
    std::fprintf(stderr, "usage: %s start|stop\n", argv[0]);
    return 2;
  }
  bool startedNow = false;
  auto broker = LocalBroker::startForFixture(startedNow);
  if (!broker) {
    std::fprintf(stderr, "%s\n", broker.error().message().c_str());
    return 1;
  }
  for (const auto& [key, value] : broker->describe()) {
    std::string quoted;
    for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    std::printf("%s='%s'\n", key.c_str(), quoted.c_str());
  }
  std::printf("KIV_TEST_BROKER_STARTED=%d\n", startedNow ? 1 : 0);
  std::fprintf(stderr, startedNow ? "started the broker\n" : "reusing the running broker\n");
  return 0;
}
