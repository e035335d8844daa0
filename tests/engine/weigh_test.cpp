// The blurs sum their taps a block at a time with the running sums in
// registers; every value must still come out with the bits of adding its
// taps one at a time in ascending order, as a plain loop does, whatever the
// number of taps (one block, several, a part block at the end) and the
// width (rows that are not a whole number of the four-pixel groups).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/buf.h"
#include "engine/detail.h"
#include "engine/grain.h"

namespace bwk {
namespace {

// Values of both signs, zeros of both signs among them (0 + -0 is +0, and
// the grain's sums start from 0 where the glow's do not).
Buf testBuf(int w, int h, unsigned seed) {
    Buf b;
    b.reset(w, h);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 3.0f);
    for (std::size_t i = 0; i < b.px.size(); ++i) b.px[i] = i % 7 == 3 ? -0.0f : (i % 11 == 5 ? 0.0f : u(rng));
    return b;
}

bool sameBits(const float* a, const float* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// The texel x + o of row y of b with the edges repeated (across), or the
// row y + o (down).
const float* at(const Buf& b, int x, int y, int o, bool across) {
    return across ? b.at(std::clamp(x + o, 0, b.w - 1), y) : b.at(x, std::clamp(y + o, 0, b.h - 1));
}

// Row y of src through a blur's pass along the row (from a padded copy of
// the row, as the renderer hands it over) or down the columns.
template <class Taps, class Across, class Down>
std::vector<float> blurredRow(const Taps& taps, const Buf& src, int y, bool across, Across along, Down down) {
    const int w = src.w;
    std::vector<float> row(static_cast<std::size_t>(w) * 4);
    if (across) {
        std::vector<float> pad(taps.padTexels(w) * 4);
        std::copy(src.at(0, y), src.at(0, y) + w * 4, taps.rowIn(pad.data()));
        along(taps, pad.data(), w, row.data());
    } else {
        down(taps, src, y, row.data());
    }
    return row;
}

TEST(Weigh, GrainBlurRowsAreTapAfterTapSums) {
    const float reaches[] = {0.5f, 1.2f, 2.83f, 3.6f, 4.5f, 7.9f, 8.5f, 16.0f};  // 1 to 33 taps
    for (const int w : {1, 3, 4, 5, 17, 37}) {
        const Buf src = testBuf(w, 9, static_cast<unsigned>(w));
        for (const float reach : reaches) {
            const float sigma[3] = {0.4f + reach * 0.2f, 0.7f + reach * 0.3f, 1.1f + reach * 0.4f};
            const GrainTaps g = grainTaps(sigma, reach);
            for (const bool across : {true, false}) {
                const int y = 4;
                const std::vector<float> got = blurredRow(
                    g, src, y, across, [](auto&&... a) { grainAcross(a...); }, [](auto&&... a) { grainDown(a...); });
                std::vector<float> want(got.size());
                for (int x = 0; x < w; ++x) {
                    for (int c = 0; c < 3; ++c) {
                        float a = 0.0f + g.wt[c][g.first] * at(src, x, y, g.first - detail::kGrainReach, across)[c];
                        for (int t = g.first + 1; t <= g.last; ++t)
                            a += g.wt[c][t] * at(src, x, y, t - detail::kGrainReach, across)[c];
                        want[4 * x + c] = a / g.total[c];
                    }
                    want[4 * x + 3] = 1.0f;
                }
                EXPECT_TRUE(sameBits(got.data(), want.data(), got.size()))
                    << "width " << w << ", reach " << reach << (across ? ", across" : ", down");
            }
        }
    }
}

TEST(Weigh, GlowBlurRowsAreTapAfterTapSums) {
    const float sigmas[] = {0.6f, 1.0f, 2.0f, 4.5f, 10.0f, 40.0f};
    for (const int w : {1, 3, 4, 5, 17, 37}) {
        const Buf src = testBuf(w, 40, 100u + static_cast<unsigned>(w));
        for (const float sigma : sigmas) {
            const BlurTaps b = blurTaps(sigma);
            ASSERT_FALSE(b.copy());
            for (const bool across : {true, false}) {
                const int y = 17;
                const std::vector<float> got = blurredRow(
                    b, src, y, across, [](auto&&... a) { blurAcross(a...); }, [](auto&&... a) { blurDown(a...); });
                std::vector<float> want(got.size());
                for (int x = 0; x < w; ++x) {
                    for (int c = 0; c < 4; ++c) {
                        float a = b.wt[0] * at(src, x, y, b.off[0], across)[c];
                        for (std::size_t t = 1; t < b.off.size(); ++t) a += b.wt[t] * at(src, x, y, b.off[t], across)[c];
                        want[4 * x + c] = a;
                    }
                }
                EXPECT_TRUE(sameBits(got.data(), want.data(), got.size()))
                    << "width " << w << ", sigma " << sigma << " (" << b.off.size() << " taps)"
                    << (across ? ", across" : ", down");
            }
        }
    }
}

}  // namespace
}  // namespace bwk
