// Times the provider paths of Paths.h with Google Benchmark. Each result
// carries the accesses one operation makes: port I/O, memory-window
// accesses and TSC reads.
#include <benchmark/benchmark.h>

#include "FlatBoard.h"
#include "Paths.h"

namespace {

void measure(benchmark::State &state, const hwmbench::Path &path) {
  hwmbench::BenchHost host;
  hwmbench::prepare_checked(path, host);
  hwmbench::AccessCounts before = hwmbench::flat_board().counts;
  for (auto _ : state) {
    benchmark::DoNotOptimize(path.run(host));
  }
  const hwmbench::AccessCounts &after = hwmbench::flat_board().counts;
  double operations = static_cast<double>(state.iterations());
  state.counters["ports"] = static_cast<double>(after.port - before.port) / operations;
  state.counters["memory"] = static_cast<double>(after.memory - before.memory) / operations;
  state.counters["tsc"] = static_cast<double>(after.tsc - before.tsc) / operations;
  state.SetLabel(std::string(path.what));
}

}  // namespace

int main(int argc, char **argv) {
  for (const hwmbench::Path &path : hwmbench::paths()) {
    benchmark::RegisterBenchmark(std::string(path.name).c_str(), measure, path);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
