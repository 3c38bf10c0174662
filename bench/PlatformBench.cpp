// Times `hwmsim run` on the large scenario written at configure time (see
// LargeScenario.cmake): reading and parsing the file, running every step on
// the simulated platform with its trace and checks, and writing the JSON
// lines (to nowhere).
#include <benchmark/benchmark.h>

#include <iostream>
#include <ostream>
#include <sstream>
#include <streambuf>

#include "Provider.h"
#include "Scenario.h"

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

void hwmsim_run_large(benchmark::State &state) {
  NullBuffer nowhere;
  std::ostream out(&nowhere);
  std::ostringstream err;
  auto provider = [] { return std::make_unique<hwmsim::BuiltinProvider>(); };
  for (auto _ : state) {
    if (hwmsim::run_scenario_command(HWM_LARGE_SCENARIO, std::cin, out, err, provider) != 0) {
      state.SkipWithError(err.str().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * HWM_LARGE_SCENARIO_STEPS);
  state.SetLabel("steps");
}
BENCHMARK(hwmsim_run_large)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
