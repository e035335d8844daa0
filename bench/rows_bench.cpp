// What a pass costs apart from its pixels, and the pixels of a few row
// loops on their own. BM_EmptyPass: parallelRows over the rows of a
// 1080-row frame with next to no work a row, so the time is the start and
// the end of the pass. BM_TransferRow, BM_LinearRow and BM_GlueRow: one
// 1920-pixel row on one thread through the transfer to display values (the
// output pass's part), the one back to linear light (the input pass's) and
// Glue with its way back to linear light, in the row loop the passes use
// (this file takes the pixel passes' options).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "engine/buf.h"
#include "engine/look.h"
#include "engine/rowloop.h"
#include "engine/sections.h"

namespace {

void BM_EmptyPass(benchmark::State& state) {
    std::atomic<int> rows{0};
    for (auto _ : state) {
        bwk::parallelRows(1080, [&](int) { rows.fetch_add(1, std::memory_order_relaxed); });
    }
    benchmark::DoNotOptimize(rows.load());
    state.counters["threads"] = bwk::hardwareThreads();
}

constexpr int kRow = 1920;

// A row of linear light from deep shadow to a little above white, RGBA.
std::vector<float> linearRow() {
    std::vector<float> row(4 * kRow);
    for (int x = 0; x < kRow; ++x) {
        const float u = (static_cast<float>(x) + 0.5f) / kRow;
        row[4 * x] = u * u * 1.2f;
        row[4 * x + 1] = 0.5f + 0.5f * std::sin(9.0f * u);
        row[4 * x + 2] = 0.18f * (1.0f - u) + 0.001f;
        row[4 * x + 3] = 1.0f;
    }
    return row;
}

// Times `pixel` (an RGB triple to an RGB triple) over one row, alpha carried.
template <class Pixel>
void timeRow(benchmark::State& state, Pixel pixel) {
    const std::vector<float> in = linearRow();
    std::vector<float> out(in.size());
    for (auto _ : state) {
        const float* __restrict l = in.data();
        float* __restrict o = out.data();
        bwk::rowLoop(kRow, [&](int x) __attribute__((always_inline)) {
            const bwk::V3 d = pixel(bwk::V3{l[4 * x], l[4 * x + 1], l[4 * x + 2]});
            o[4 * x] = d.r;
            o[4 * x + 1] = d.g;
            o[4 * x + 2] = d.b;
            o[4 * x + 3] = l[4 * x + 3];
        });
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void BM_TransferRow(benchmark::State& state) {
    timeRow(state, [](bwk::V3 c) __attribute__((always_inline)) { return bwk::toSrgb<bwk::FastMath>(c); });
}

void BM_LinearRow(benchmark::State& state) {
    timeRow(state, [](bwk::V3 c) __attribute__((always_inline)) { return bwk::toLin<bwk::FastMath>(c); });
}

void BM_GlueRow(benchmark::State& state) {
    const bwk::Params p;  // the default look: Glue mixed in fully
    const bwk::GlueConsts k = bwk::glueConsts(p);
    timeRow(state, [&](bwk::V3 c) __attribute__((always_inline)) { return bwk::gluePixel<bwk::FastMath>(c, p, k); });
}

}  // namespace

BENCHMARK(BM_EmptyPass)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TransferRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinearRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlueRow)->Unit(benchmark::kMicrosecond);
