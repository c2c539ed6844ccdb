// What running an action in the confined worker adds to a command: fork,
// warm-up, confinement, the channel and the outcome, around an action that
// does nothing, against the same action called in the process.
//
//   kiv-bench-worker [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <sstream>

#include "cli/command.hpp"
#include "privsep/worker_run.hpp"
#include "store/config_service.hpp"

namespace {

kiv::Status nothing(const kiv::cli::Invocation&) { return {}; }

void runAction(benchmark::State& state, bool inWorker) {
  kiv::store::ConfigService config;
  std::ostringstream out, err;
  std::istringstream in;
  kiv::cli::RunMode mode;
  kiv::cli::FailureSink failures;
  const kiv::cli::Run run{{out, err, in}, mode, failures};
  const kiv::cli::Invocation inv({}, {}, run);
  kiv::cli::Action action = nothing;
  if (inWorker)
    action = kiv::privsep::inWorker(action, {"bench", {}}, std::make_shared<kiv::privsep::WorkerLink>(), config);
  for (auto _ : state) {
    auto ran = action(inv);
    if (!ran) state.SkipWithError(err.str().c_str());
  }
}

void ActionInProcess(benchmark::State& state) { runAction(state, false); }
void ActionInWorker(benchmark::State& state) { runAction(state, true); }

BENCHMARK(ActionInProcess);
BENCHMARK(ActionInWorker)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
