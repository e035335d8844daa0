// Renders keep their working buffers between frames in a small shared pool;
// what a render produces must not depend on what ran before it, nor on
// renders running at the same time on other threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/looks.h"
#include "engine/render.h"
#include "perf/test_frame.h"

namespace {

struct Job {
    int w, h;
    const char* look;  // built-in look, or nullptr for the default one
    double time;
};

bwk::Image frame(int w, int h) {
    return bwk::perf::frameOf(w, h, [](float* p, int x, int y, float u, float v) {
        p[0] = u;
        p[1] = 0.5f + 0.5f * std::sin(0.3f * x + 0.2f * y);
        p[2] = v;
        if ((x / 8 + y / 8) % 5 == 0) p[0] = p[1] = p[2] = 1.0f;  // highlights for the glow
        p[3] = 1.0f;
    });
}

bwk::Params paramsOf(const char* look) {
    bwk::Params p;
    if (look == nullptr) return p;
    for (const bwk::LookPreset& preset : bwk::kBwkPresets)
        if (std::strcmp(preset.name, look) == 0) bwk::paramsFromJson(preset.doc, p);
    return p;
}

bwk::Image renderJob(const Job& j) {
    const bwk::Image src = frame(j.w, j.h);
    bwk::Image out;
    bwk::render(src, out, paramsOf(j.look), nullptr, j.time);
    return out;
}

// The job rendered on a thread that has rendered nothing before.
bwk::Image onFreshThread(const Job& j) {
    bwk::Image out;
    std::thread([&] { out = renderJob(j); }).join();
    return out;
}

bool sameBits(const bwk::Image& a, const bwk::Image& b) {
    return a.w == b.w && a.h == b.h && a.px.size() == b.px.size() &&
           std::memcmp(a.px.data(), b.px.data(), a.px.size() * sizeof(float)) == 0;
}

const Job kJobs[] = {
    {96, 64, nullptr, 0.5},
    {40, 72, "Night halation", 1.25},
    {128, 48, nullptr, 2.0},
    {96, 64, "Night halation", 0.0},
};

TEST(BufferReuse, RendersInARowOnOneThreadEqualFreshThreads) {
    std::vector<bwk::Image> fresh;
    for (const Job& j : kJobs) fresh.push_back(onFreshThread(j));
    std::thread([&] {
        // Every size and look after another, then the list once more.
        for (int round = 0; round < 2; ++round)
            for (std::size_t i = 0; i < std::size(kJobs); ++i)
                EXPECT_TRUE(sameBits(renderJob(kJobs[i]), fresh[i])) << "job " << i << ", round " << round;
    }).join();
}

TEST(BufferReuse, RendersAtOnceOnSeveralThreadsEqualFreshThreads) {
    std::vector<bwk::Image> fresh;
    for (const Job& j : kJobs) fresh.push_back(onFreshThread(j));
    constexpr int kThreads = 4;
    std::vector<std::vector<bwk::Image>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread walks the list from its own place, twice.
            for (std::size_t n = 0; n < 2 * std::size(kJobs); ++n)
                got[t].push_back(renderJob(kJobs[(t + n) % std::size(kJobs)]));
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (std::size_t n = 0; n < got[t].size(); ++n)
            EXPECT_TRUE(sameBits(got[t][n], fresh[(t + n) % std::size(kJobs)])) << "thread " << t << ", render " << n;
}

}  // namespace
