// What handing a pass to the row workers costs: parallelRows over the rows
// of a 1080-row frame with next to no work a row, so the time is the
// start and the end of the pass.
#include <benchmark/benchmark.h>

#include <atomic>

#include "engine/buf.h"

namespace {

void BM_EmptyPass(benchmark::State& state) {
    std::atomic<int> rows{0};
    for (auto _ : state) {
        bwk::parallelRows(1080, [&](int) { rows.fetch_add(1, std::memory_order_relaxed); });
    }
    benchmark::DoNotOptimize(rows.load());
    state.counters["threads"] = bwk::hardwareThreads();
}

}  // namespace

BENCHMARK(BM_EmptyPass)->Unit(benchmark::kMicrosecond)->UseRealTime();
