// The software renderer on whole frames: 1920 x 1080 and 3840 x 2160, with the
// default look, with every section doing work, with that plus a 33-point LUT
// before the look or after it, with the heaviest built-in look ("Night
// halation"), and the default look's grain-only view.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "engine/buf.h"
#include "engine/looks.h"
#include "engine/render.h"
#include "perf/test_frame.h"

namespace {

using bwk::bench::testCube;
using bwk::bench::testFrame;

enum Variant { kDefault, kEverySection, kLutBefore, kLutAfter, kNightHalation, kGrainOnly };

bwk::Params preset(const char* name) {
    bwk::Params p;
    for (const bwk::LookPreset& look : bwk::kBwkPresets)
        if (std::strcmp(look.name, name) == 0) bwk::paramsFromJson(look.doc, p);
    return p;
}

void BM_Render(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const auto variant = static_cast<Variant>(state.range(2));
    const bwk::Image src = testFrame(w, h);
    const bwk::Lut lut = testCube();
    bwk::Params p = variant == kNightHalation ? preset("Night halation") : bwk::Params{};
    p.grainSolo = variant == kGrainOnly;
    if (variant != kDefault && variant != kNightHalation && variant != kGrainOnly) {
        p.rX = 2.0f;
        p.bY = -1.5f;
        p.fringe = 3.0f;
        p.jitter = 1.0f;
        p.exposure = 0.2f;
    }
    const bwk::Lut* l = nullptr;
    if (variant == kLutBefore || variant == kLutAfter) {
        p.lutPos = variant == kLutBefore ? 1 : 2;
        l = &lut;
    }
    bwk::Image out;
    double t = 0.0;
    for (auto _ : state) {
        bwk::render(src, out, p, l, t);
        benchmark::DoNotOptimize(out.px.data());
        t += 1.0 / 24.0;  // grain and jitter move from frame to frame
    }
    state.counters["threads"] = bwk::hardwareThreads();
}

void sizes(benchmark::internal::Benchmark* b) {
    for (const auto& [w, h] : {std::pair{1920, 1080}, {3840, 2160}})
        for (const int v : {kDefault, kNightHalation, kEverySection, kLutBefore, kLutAfter, kGrainOnly}) b->Args({w, h, v});
    b->ArgNames({"w", "h", "look"})->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

}  // namespace

BENCHMARK(BM_Render)->Apply(sizes);
