// The GPU renderer on a Vulkan device (any: lavapipe where there is no GPU)
// against the software renderer, side by side in one run, on whole frames of
// 1920 x 1080 and 3840 x 2160 with the "Night halation" look (every section
// working, grain included). For each size the software renderer runs first;
// the Vulkan run then reports vs_software, its time per frame over the
// software renderer's, and its GPU-side split from the device's timestamps:
// upload_ms (the source into its texture), passes_ms (every kernel) and
// download_ms (the result back to host memory). The rest of a frame's wall
// time is host work: copying the frame into and out of mapped memory,
// recording and submitting the command buffer.
//
// Not run by the tests. The driver's shader cache goes wherever
// MESA_SHADER_CACHE_DIR points (set it to a scratch folder).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/buf.h"
#include "engine/looks.h"
#include "engine/render.h"
#include "perf/test_frame.h"
#include "gpu/gpu.h"
#include "gpu/vulkan_device.h"

namespace {

using bwk::perf::testFrame;

bwk::Params look() {
    bwk::Params p;
    for (const bwk::LookPreset& l : bwk::kBwkPresets)
        if (std::strcmp(l.name, "Night halation") == 0) bwk::paramsFromJson(l.doc, p);
    return p;
}

// Milliseconds per frame of the software renderer, by frame width.
std::map<int, double>& softwareMs() {
    static std::map<int, double> ms;
    return ms;
}

void BM_SoftwareRenderer(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const bwk::Image src = testFrame(w, h);
    const bwk::Params p = look();
    bwk::Image out;
    double t = 0.0, total = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bwk::render(src, out, p, nullptr, t);
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out.px.data());
        t += 1.0 / 24.0;
    }
    softwareMs()[w] = total / static_cast<double>(state.iterations());
    state.counters["threads"] = bwk::hardwareThreads();
}

struct VulkanState {
    std::shared_ptr<bwk::mtl::VulkanDevice> device;
    bwk::Gpu g;
    std::string problem;
};

// Made once for the whole run: the device, its pipelines and textures.
VulkanState& vulkan() {
    static VulkanState v;
    static std::once_flag once;
    std::call_once(once, [] {
        bwk::mtl::VulkanOptions o;
        o.anyDevice = true;
        v.device = bwk::mtl::VulkanDevice::create(o, v.problem);
        if (v.device) bwk::initGpu(v.g, v.device, bwk::kernelSource());
    });
    return v;
}

void BM_Vulkan(benchmark::State& state) {
    VulkanState& v = vulkan();
    if (!v.device || !v.g.ok) {
        state.SkipWithError((v.device ? v.g.error : v.problem).c_str());
        return;
    }
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const bwk::Image src = testFrame(w, h);
    const bwk::Params p = look();
    bwk::Image out;
    std::string err;
    if (!bwk::renderOn(v.g, src, out, p, nullptr, 0.0, &err)) {  // textures made, pipelines warm
        state.SkipWithError(err.c_str());
        return;
    }
    double t = 0.0, total = 0.0;
    bwk::mtl::VulkanTimings sum;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!bwk::renderOn(v.g, src, out, p, nullptr, t, &err)) {
            state.SkipWithError(err.c_str());
            return;
        }
        total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const bwk::mtl::VulkanTimings s = v.device->lastTimings();
        sum.upload += s.upload;
        sum.passes += s.passes;
        sum.download += s.download;
        t += 1.0 / 24.0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["upload_ms"] = sum.upload / n;
    state.counters["passes_ms"] = sum.passes / n;
    state.counters["download_ms"] = sum.download / n;
    const auto sw = softwareMs().find(w);
    if (sw != softwareMs().end() && sw->second > 0.0) state.counters["vs_software"] = total / n / sw->second;
    state.SetLabel(v.device->info().name + " (" + v.device->info().type + ")");
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"w", "h"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

}  // namespace

// Per size: the software renderer, then Vulkan (which reads its time).
BENCHMARK(BM_SoftwareRenderer)->Args({1920, 1080})->Apply(sizes);
BENCHMARK(BM_Vulkan)->Args({1920, 1080})->Apply(sizes);
BENCHMARK(BM_SoftwareRenderer)->Args({3840, 2160})->Apply(sizes);
BENCHMARK(BM_Vulkan)->Args({3840, 2160})->Apply(sizes);
