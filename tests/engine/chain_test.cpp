// The blur chains: quarter-size prefilter and blur into the local level and
// the glow buffers.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/ctx.h"
#include "engine/sections.h"

namespace bwk {
namespace {

// The context keeps the address of p, so the caller's Params must outlive it. The quarter size
// rounds up, so a partial block at the right or bottom edge still gets a texel: 7x5 gives 2x2,
// 37x66 gives 10x17.
Ctx contextFor(const Params& p, int W, int H) {
    Ctx c;
    c.params = &p;
    c.W = W;
    c.H = H;
    c.qw = std::max(1, (W + 3) / 4);
    c.qh = std::max(1, (H + 3) / 4);
    c.cur.reset(W, H);
    return c;
}

TEST(Chain, EachQuarterTexelAveragesTheFourByFourBlockUnderIt) {
    const Params p;
    Ctx c = contextFor(p, 8, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            // Red follows x, green mostly y and blue their product, so a swapped axis or channel
            // changes the averages.
            float* px = c.cur.at(x, y);
            px[0] = 0.1f * x;
            px[1] = 0.05f * y + 0.01f * x;
            px[2] = (x * y) % 3 * 0.2f;
            px[3] = 1.0f;
        }
    // Spread 2 at width 8 is far below half a texel: the blur only copies.
    c.chain(c.cur, 1, 0.0f, 2.0f, c.hal);
    // With 0 as second argument, alpha must hold the log2 luma of the averaged colour, not the
    // average of the pixels' own logs.
    c.chain(c.cur, 0, 0.0f, 2.0f, c.local);
    ASSERT_EQ(c.hal.w, 2);
    ASSERT_EQ(c.hal.h, 2);
    for (int ty = 0; ty < 2; ++ty)
        for (int tx = 0; tx < 2; ++tx) {
            V3 mean;
            for (int y = 4 * ty; y < 4 * ty + 4; ++y)
                for (int x = 4 * tx; x < 4 * tx + 4; ++x) {
                    mean.r += c.cur.at(x, y)[0] / 16;
                    mean.g += c.cur.at(x, y)[1] / 16;
                    mean.b += c.cur.at(x, y)[2] / 16;
                }
            EXPECT_NEAR(c.hal.at(tx, ty)[0], mean.r, 1e-6f);
            EXPECT_NEAR(c.hal.at(tx, ty)[1], mean.g, 1e-6f);
            EXPECT_NEAR(c.hal.at(tx, ty)[2], mean.b, 1e-6f);
            EXPECT_EQ(c.hal.at(tx, ty)[3], 1.0f);
            EXPECT_EQ(c.local.at(tx, ty)[0], 0.0f);
            EXPECT_NEAR(c.local.at(tx, ty)[3], std::log2(luma(mean)), 1e-5f);
        }
}

TEST(Chain, UniformImageGivesAUniformLevelAtAnySize) {
    const Params p;
    for (const auto& [W, H] : {std::pair{7, 5}, {1, 1}, {37, 66}}) {
        for (const float grey : {0.3f, 0.0f}) {
            Ctx c = contextFor(p, W, H);
            for (std::size_t i = 0; i < c.cur.px.size(); ++i) c.cur.px[i] = i % 4 == 3 ? 1.0f : grey;
            c.chain(c.cur, 0, 0.0f, 160.0f, c.local);
            ASSERT_EQ(c.local.w, c.qw);
            ASSERT_EQ(c.local.h, c.qh);
            // Black has no finite log2, so the expected level is floored at kMinLocalLuma.
            const float level = std::log2(std::max(grey, kMinLocalLuma));
            for (std::size_t i = 3; i < c.local.px.size(); i += 4)
                EXPECT_NEAR(c.local.px[i], level, 1e-5f) << W << "x" << H;
        }
    }
}

TEST(Chain, ThresholdKeepsOnlyTheLightAboveIt) {
    const Params p;
    Ctx c = contextFor(p, 16, 16);
    for (std::size_t i = 0; i < c.cur.px.size(); ++i) c.cur.px[i] = i % 4 == 3 ? 1.0f : 0.9f;
    // The block holding this pixel averages (15 * 0.9 + 5) / 16 = 1.156 in red, above the
    // threshold of 1, while its green stays at 0.9. The threshold has to work per channel for
    // green to end at exactly 0.
    c.cur.at(8, 8)[0] = 5.0f;
    c.chain(c.cur, 1, 1.0f, 16.0f, c.bloom);
    float sum = 0.0f;
    for (std::size_t i = 0; i < c.bloom.px.size(); i += 4) {
        EXPECT_EQ(c.bloom.px[i + 1], 0.0f);  // 0.9 is below the threshold everywhere
        sum += c.bloom.px[i];
    }
    EXPECT_GT(sum, 0.0f);
}

}  // namespace
}  // namespace bwk
