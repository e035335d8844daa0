// What a pass costs apart from its pixels, and the pixels of a few row
// loops on their own. BM_EmptyPass: parallelRows over the rows of a
// 1080-row frame with next to no work a row, so the time is the start and
// the end of the pass. BM_TransferRow, BM_LinearRow and BM_GlueRow: one
// 1920-pixel row on one thread through the transfer to display values (the
// output pass's part), the one back to linear light (the input pass's) and
// Glue with its way back to linear light, in the row loop the passes use
// (this file takes the pixel passes' options). BM_LutRow: the same row
// through a 33-point cube, looked up and blended in as the input pass does
// for a LUT before the look. BM_GrainAcross/GrainDown and
// BM_BlurAcross/BlurDown: one row of the default look's grain blur (1920
// pixels, its five taps) and of a glow chain's blur (a 480-texel quarter-size
// row, the default Squash radius), each way.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cmath>
#include <vector>

#include "engine/buf.h"
#include "engine/detail.h"
#include "engine/grain.h"
#include "engine/look.h"
#include "engine/rowloop.h"
#include "engine/sections.h"
#include "perf/test_frame.h"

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

void BM_LutRow(benchmark::State& state) {
    const bwk::Lut lut = bwk::perf::testCube(33);
    const bwk::LutGrid g = bwk::lutGrid(lut);
    timeRow(state, [&](bwk::V3 c) __attribute__((always_inline)) { return bwk::lutBlend<std::int32_t>(g, c, 1.0f); });
}

// A w x h buffer of noise-like values, alpha 1.
bwk::Buf noiseBuf(int w, int h) {
    bwk::Buf b;
    b.shape(w, h);
    for (int y = 0; y < h; ++y) bwk::noiseRow(b.at(0, y), w, y, 7u);
    return b;
}

// Times one row of `blurRow(src, row, out)` for a source of w x 40.
template <class BlurRow>
void timeBlur(benchmark::State& state, int w, std::size_t pad, BlurRow blurRow) {
    const bwk::Buf src = noiseBuf(w, 40);
    std::vector<float> scratch(pad * 4), out(static_cast<std::size_t>(w) * 4);
    for (auto _ : state) {
        blurRow(src, scratch.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

bwk::GrainTaps defaultGrainTaps() {
    const bwk::Params p;
    const bwk::detail::GrainSetup g = bwk::detail::grainSetup(p, kRow, 1080);
    return bwk::grainTaps(g.sigmaX, g.reachX);
}

void BM_GrainAcross(benchmark::State& state) {
    const bwk::GrainTaps g = defaultGrainTaps();
    timeBlur(state, kRow, bwk::GrainTaps::padTexels(kRow), [&](const bwk::Buf& src, float* pad, float* out) {
        std::copy(src.at(0, 20), src.at(0, 20) + 4 * kRow, bwk::GrainTaps::rowIn(pad));
        bwk::grainAcross(g, pad, kRow, out);
    });
}

void BM_GrainDown(benchmark::State& state) {
    const bwk::GrainTaps g = defaultGrainTaps();
    timeBlur(state, kRow, 0, [&](const bwk::Buf& src, float*, float* out) { bwk::grainDown(g, src, 20, out); });
}

constexpr int kQuarterRow = kRow / 4;

bwk::BlurTaps defaultGlowTaps() {
    const bwk::Params p;
    return bwk::blurTaps(bwk::chainSigma(p.radius, kRow));
}

void BM_BlurAcross(benchmark::State& state) {
    const bwk::BlurTaps b = defaultGlowTaps();
    timeBlur(state, kQuarterRow, b.padTexels(kQuarterRow), [&](const bwk::Buf& src, float* pad, float* out) {
        std::copy(src.at(0, 20), src.at(0, 20) + 4 * kQuarterRow, b.rowIn(pad));
        bwk::blurAcross(b, pad, kQuarterRow, out);
    });
}

void BM_BlurDown(benchmark::State& state) {
    const bwk::BlurTaps b = defaultGlowTaps();
    timeBlur(state, kQuarterRow, 0, [&](const bwk::Buf& src, float*, float* out) { bwk::blurDown(b, src, 20, out); });
}

}  // namespace

BENCHMARK(BM_EmptyPass)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TransferRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinearRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlueRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LutRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrainAcross)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GrainDown)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlurAcross)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlurDown)->Unit(benchmark::kMicrosecond);
