#include <benchmark/benchmark.h>

#include "version/version.hpp"

// The version text is rebuilt on every call (module attribute and version reply).
static void BM_ClientVersionText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zelk::client_version_text());
}
BENCHMARK(BM_ClientVersionText);
