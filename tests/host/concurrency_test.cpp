// The host may send PF_Cmd_RENDER on several threads at once. Eight hosts,
// each with its own look, layout and frame size, half of them on the GPU
// renderer, render together through EffectMain; every frame must equal the
// same frame rendered alone.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gpu/metal_render.h"
#include "host/layout.h"
#include "tests/host/fixture.h"

namespace bwk::test {
namespace {

constexpr int kPreset = 506, kLutPosition = 503, kLutData = 505;

struct Job {
    std::unique_ptr<EffectHost> e;
    Frame in;
    Layout layout;
    HostTime time;
    Frame alone;
};

TEST(RenderConcurrency, EightHostThreadsEqualEachFrameRenderedAlone) {
    gpuUseSoftwareDevice();
    const Layout layouts[] = {Layout::ae8, Layout::ae16, Layout::pr8, Layout::prFloat};
    const std::pair<int, int> sizes[] = {{40, 36}, {64, 48}, {1, 70}, {70, 1}, {33, 33}, {17, 45}, {50, 40}, {3, 64}};
    const std::vector<unsigned char> record = lutRecord(3, swapTable(3), "swap");

    std::vector<Job> jobs(8);
    for (int k = 0; k < 8; ++k) {
        Job& j = jobs[k];
        j.layout = layouts[k % 4];
        j.e = std::make_unique<EffectHost>(inproc::appOf(j.layout));
        // A built-in look through the "Preset" popup, as a user picks it.
        j.e->set(kPreset, 2 + k % 5);
        ASSERT_EQ(j.e->host.userChanged(j.e->at(kPreset)), PF_Err_NONE);
        j.e->set(id::useGpu, k % 2);
        if (k % 3 == 0) {
            ASSERT_EQ(j.e->host.unflatten(j.e->at(kLutData), record.data(), record.size()), PF_Err_NONE);
            j.e->set(kLutPosition, 2 + k % 2);
        }
        j.in = testFrame(sizes[k].first, sizes[k].second, 0.75f);
        j.time = HostTime::frame(k, 24);
        ASSERT_EQ(j.e->host.render(j.in, j.alone, j.time, j.layout), PF_Err_NONE);
    }

    std::vector<Frame> got(jobs.size());
    std::vector<PF_Err> errs(jobs.size(), PF_Err_NONE);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < jobs.size(); ++k)
        threads.emplace_back([&, k] {
            for (int round = 0; round < 2 && errs[k] == PF_Err_NONE; ++round)
                errs[k] = jobs[k].e->host.render(jobs[k].in, got[k], jobs[k].time, jobs[k].layout);
        });
    for (std::thread& t : threads) t.join();

    for (std::size_t k = 0; k < jobs.size(); ++k) {
        EXPECT_EQ(errs[k], PF_Err_NONE) << k;
        EXPECT_TRUE(sameBits(got[k], jobs[k].alone)) << k << " " << inproc::layoutName(jobs[k].layout);
    }
}

}  // namespace
}  // namespace bwk::test
