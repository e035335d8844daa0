// Film grain pieces: set-up and timing, noise, grain blur, the fields and the
// per-pixel grain formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "engine/ctx.h"
#include "engine/detail.h"
#include "engine/grain.h"

namespace bwk {
namespace {

using detail::GrainSetup;

// Pins the hardware thread count seen by parallelRows for one scope.
struct Threads {
    explicit Threads(unsigned n) { setHardwareThreadsForTesting(n); }
    // Passes 0, not the earlier count, so one scope must end before the next begins; the tests use
    // separate blocks for this.
    ~Threads() { setHardwareThreadsForTesting(0); }
};

// ---- set-up and timing ----------------------------------------------------

struct SetupCase {
    // One frame width with the expected values for the default look; the arrays hold the red,
    // green and blue layers in that order.
    int width;
    float sigma[3];
    float reach;
    float norm[3];  // 0: not checked
    float clumpSigma;
    float clumpNorm;  // 0: not checked
};

TEST(GrainSetup, DefaultLookAtThreeWidths) {
    // Sigmas grow in proportion to the width: red goes from 0.55272 at 1920 to 1.10544 at 3840.
    // The reach is three times the largest sigma plus a half, so 3 * 0.77616 + 0.5 = 2.82848. The
    // clump gain is about 3.545 times its sigma, which undoes the loss of variance in a two-way
    // Gaussian blur.
    const SetupCase cases[] = {
        {1920, {0.55272f, 0.588f, 0.77616f}, 2.82848f, {1.80152f, 1.96398f, 2.73395f}, 4.3f, 15.2431f},
        {3840, {1.10544f, 1.176f, 1.55232f}, 5.15696f, {0, 0, 0}, 8.6f, 30.4862f},
        // The clumping sigma formula gives about 1.433 here and is raised.
        {640, {0.18424f, 0.196f, 0.25872f}, 1.27616f, {0, 0, 0}, 1.5f, 5.31736f},
    };
    const Params p;
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.width);
        const GrainSetup g = detail::grainSetup(p, c.width, c.width * 9 / 16);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(g.sigmaX[i], c.sigma[i], 1e-5f);
            EXPECT_FLOAT_EQ(g.sigmaY[i], g.sigmaX[i]);
            if (c.norm[i] != 0) {
                EXPECT_NEAR(g.norm[i], c.norm[i], 1e-4f);
            }
        }
        EXPECT_NEAR(g.reachX, c.reach, 1e-5f);
        EXPECT_FLOAT_EQ(g.reachY, g.reachX);
        EXPECT_NEAR(g.clumpSigma, c.clumpSigma, 1e-5f);
        EXPECT_NEAR(g.clumpNorm, c.clumpNorm, 1e-3f);
    }
}

TEST(GrainSetup, ReachIsCutTo16) {
    Params p;
    // These values make even the shorter, vertical reach hit the limit, so both axes show the cut.
    p.grainSize = 6.0f;
    p.grainSpread = 1.0f;
    p.grainAspect = 2.0f;
    const GrainSetup g = detail::grainSetup(p, 3840, 2160);
    EXPECT_EQ(g.reachX, 16.0f);
    EXPECT_EQ(g.reachY, 16.0f);
    // Stretch 2 keeps the area: wider by sqrt 2, shorter by sqrt 2.
    EXPECT_NEAR(g.sigmaX[2] / g.sigmaY[2], 2.0f, 1e-5f);
}

TEST(GrainSetup, NoSpreadGivesEqualLayers) {
    Params p;
    p.grainSpread = 0.0f;
    const GrainSetup g = detail::grainSetup(p, 1920, 1080);
    for (int c = 1; c < 3; ++c) {
        // Compared exactly: with no spread the three layers must come from the same numbers, not
        // merely from close ones.
        EXPECT_EQ(g.sigmaX[c], g.sigmaX[0]);
        EXPECT_EQ(g.sigmaY[c], g.sigmaY[0]);
        EXPECT_EQ(g.norm[c], g.norm[0]);
    }
}

TEST(GrainSetup, HeightIsNotUsed) {
    const Params p;
    const GrainSetup a = detail::grainSetup(p, 1920, 1080);
    const GrainSetup b = detail::grainSetup(p, 1920, 7);
    // Comparing bytes also covers fields added to the struct later, but it works only while
    // GrainSetup holds plain values with no pointers and no padding.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(KernelPower, TapsWithinTheReach) {
    // Reach 2.83 keeps offsets -2..2; reach 16 keeps all 33; below 1 only the
    // centre tap survives, which passes all of the variance.
    auto byHand = [](float sigma, int r) {
        // The share of white noise variance that passes a normalised kernel is the sum of squared
        // weights over the squared sum. For sigma 0.77616 the weights are 1, 0.436 and 0.036,
        // giving 1.383 / 1.944² = 0.366. Blurring both ways squares that, so the gain is 1 / 0.366
        // = 2.734, the blue norm expected at width 1920.
        double sum = 0, sq = 0;
        for (int i = -r; i <= r; ++i) {
            const double w = std::exp(-0.5 * i * i / (double(sigma) * sigma));
            sum += w;
            sq += w * w;
        }
        return sq / (sum * sum);
    };
    EXPECT_NEAR(detail::kernelPower(0.77616f, 2.82848f), byHand(0.77616f, 2), 1e-6);
    EXPECT_NEAR(detail::kernelPower(5.0f, 16.0f), byHand(5.0f, 16), 1e-6);
    // A reach of 40 must give the same result as 16, because the kernel never has more than 33
    // taps.
    EXPECT_NEAR(detail::kernelPower(5.0f, 40.0f), byHand(5.0f, 16), 1e-6);
    EXPECT_EQ(detail::kernelPower(3.0f, 0.5f), 1.0f);
    // A sigma of 0 is floored, so the side taps weigh nothing.
    EXPECT_EQ(detail::kernelPower(0.0f, 4.0f), 1.0f);
}

TEST(GritNorm, DefaultGritAndNoGrit) {
    // Grit k shapes noise n as tanh(k * n) / k, which lowers its variance; this gain brings it
    // back to one.
    EXPECT_NEAR(detail::gritNorm(1.25f), 1.81236f, 1e-5f);
    EXPECT_EQ(detail::gritNorm(0.0f), 1.0f);
    EXPECT_EQ(detail::gritNorm(-0.0f), 1.0f);
    EXPECT_EQ(detail::gritNorm(-3.0f), 1.0f);
    EXPECT_EQ(detail::gritNorm(-std::numeric_limits<float>::infinity()), 1.0f);
    // Stronger grit squeezes the noise more, so it needs more gain.
    EXPECT_GT(detail::gritNorm(2.5f), detail::gritNorm(1.25f));
    // As k approaches 0, tanh(k * n) / k approaches n, so the gain must run smoothly into the 1
    // used for no grit.
    EXPECT_NEAR(detail::gritNorm(0.001f), 1.0f, 1e-4f);
}

TEST(GrainFrame, RateAndBoundaries) {
    struct Case {
        float rate;
        double time;
        std::uint32_t frame;
    };
    // The index is time * rate rounded down, plus 1, so 0.5 s at rate 24 gives 12 + 1 = 13. A rate
    // of 0 gives 1 for every time. At -1 s the index is -24 + 1 = -23, wrapped to 32 bits.
    const Case cases[] = {
        {0.0f, 0.0, 1u},        {0.0f, 1.0, 1u},          {0.0f, 12345.6, 1u},
        {24.0f, 0.0, 1u},       {24.0f, 1.0 / 24, 2u},    {24.0f, 0.5, 13u},
        // A hair below a boundary counts as the next grain frame.
        {24.0f, 2.0 / 24 - 1e-7, 3u},
        // At 12 per second two frames of 24 fps footage share one pattern.
        {12.0f, 0.0, 1u},       {12.0f, 1.0 / 24, 1u},    {12.0f, 2.0 / 24, 2u},
        // Negative times wrap like the 64-bit integer they come from.
        {24.0f, -1.0, static_cast<std::uint32_t>(-23)},
        // Low 32 bits of a large index.
        {60.0f, 4294967296.0 / 60.0, 1u},
    };
    for (const Case& c : cases) {
        Params p;
        p.grainRate = c.rate;
        EXPECT_EQ(detail::grainFrame(p, c.time), c.frame) << c.rate << " " << c.time;
    }
}

TEST(GrainFrame, TimesThatAreNotNumbersGiveTheStillGrain) {
    Params p;
    const double inf = std::numeric_limits<double>::infinity();
    // Converting an infinity or NaN to an integer is undefined in C++, so these times need an
    // answer of their own, and it is the one that time 0 gets.
    for (double t : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(detail::grainFrame(p, t), 1u) << t;
    }
    // Beyond the 64-bit range the low bits are still taken arithmetically.
    p.grainRate = 1.0f;
    // Here the index is 2^40 + 6, whose low 32 bits are 6.
    EXPECT_EQ(detail::grainFrame(p, 0x1p40 + 5.0), 6u);
    // Doubles near 2^70 are 2^18 apart, so adding 1 changes nothing and the low bits are 0 rather
    // than 1. The 2^20 in the last case is large enough to survive.
    EXPECT_EQ(detail::grainFrame(p, 0x1p70), 0u);
    EXPECT_EQ(detail::grainFrame(p, -0x1p70), 0u);
    EXPECT_EQ(detail::grainFrame(p, 0x1p70 + 0x1p20), 0x100000u);
}

// ---- noise ----------------------------------------------------------------

TEST(Noise, HashAndFirstPixel) {
    // The hash is integer arithmetic and is compared exactly; the Gaussian values go through
    // floating-point functions and get a tolerance.
    const U3 h = pcg3d(0, 0, 1);
    EXPECT_EQ(h.x, 2136848594u);
    EXPECT_EQ(h.y, 1759552940u);
    EXPECT_EQ(h.z, 990954100u);
    const V3 n = noiseAt(0, 0, 1);
    EXPECT_NEAR(n.r, 1.16672f, 1e-5f);
    EXPECT_NEAR(n.g, -0.80663f, 1e-5f);
    EXPECT_NEAR(n.b, -1.44573f, 1e-5f);
}

TEST(Noise, SameAtAPixelWhateverTheBufferSize) {
    Buf one;
    one.reset(1, 1);
    noiseInto(one, 7);
    Buf big;
    big.reset(333, 97);  // enough rows for several workers
    noiseInto(big, 7);
    // Pixel (0, 0) must match in both buffers, so the noise may depend on position and seed but
    // not on the buffer's width.
    EXPECT_EQ(one.px[0], big.px[0]);
    EXPECT_EQ(one.px[1], big.px[1]);
    EXPECT_EQ(one.px[2], big.px[2]);
    EXPECT_EQ(one.px[3], 1.0f);
    // The first, a middle and the last valid index of each axis, so that rows handled by different
    // workers are covered.
    for (int y : {0, 50, 96}) {
        for (int x : {0, 17, 332}) {
            const V3 n = noiseAt(x, y, 7);
            const float* p = big.at(x, y);
            EXPECT_EQ(p[0], n.r);
            EXPECT_EQ(p[1], n.g);
            EXPECT_EQ(p[2], n.b);
            EXPECT_EQ(p[3], 1.0f);
        }
    }
}

TEST(Noise, UnitGaussianAndBounded) {
    Buf b;
    b.reset(256, 256);
    noiseInto(b, 1);
    double sum[3] = {}, sq[3] = {}, cross = 0;
    for (std::size_t i = 0; i < b.px.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const float v = b.px[i + c];
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LE(std::fabs(v), 5.88705f);
            sum[c] += v;
            sq[c] += double(v) * v;
        }
        cross += double(b.px[i]) * b.px[i + 1];
    }
    // With 65536 samples the standard error is 1/256, about 0.004, for the mean and about 0.0055
    // for the variance. The tolerances are some five times that, and the seed is fixed, so the
    // outcome does not vary between runs.
    const double n = 256.0 * 256.0;
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(sum[c] / n, 0.0, 0.02) << c;
        EXPECT_NEAR(sq[c] / n, 1.0, 0.03) << c;
    }
    EXPECT_NEAR(cross / n, 0.0, 0.02);  // the layers are independent
}

TEST(Noise, SeedsDiffer) {
    Buf a, b;
    a.reset(8, 8);
    b.reset(8, 8);
    noiseInto(a, 1);
    // The offset 7919 is the one renderGrain puts between the seeds of the fine and the clump
    // noise, so this checks that the two do not coincide.
    noiseInto(b, 1 + 7919u);
    EXPECT_NE(a.px, b.px);
}

TEST(Noise, SameWhateverTheThreadCount) {
    Buf a, b;
    a.reset(40, 200);
    b.reset(40, 200);
    {
        Threads t(1);
        noiseInto(a, 99);
    }
    {
        Threads t(8);
        noiseInto(b, 99);
    }
    EXPECT_EQ(a.px, b.px);
}

// ---- grain blur -----------------------------------------------------------

Buf noiseBuf(int w, int h, unsigned seed) {
    Buf b;
    b.reset(w, h);
    noiseInto(b, seed);
    return b;
}

TEST(GrainBlur, ReachBelowOneKeepsTheNoise) {
    const Buf src = noiseBuf(13, 9, 3);
    // Large sigmas on purpose: with a reach below 1 only the centre tap is left, so no sigma can
    // have an effect.
    const float sigma[3] = {0.1f, 2.0f, 5.0f};
    for (bool horizontal : {true, false}) {
        Buf dst;
        grainBlur(src, dst, horizontal, sigma, 0.9f);
        // The whole buffer can be compared because noise alpha is already 1, the value the blur
        // writes.
        EXPECT_EQ(dst.px, src.px);
    }
}

TEST(GrainBlur, OnePixelWideColumnBlursToItself) {
    Buf src = noiseBuf(1, 40, 5);
    for (std::size_t i = 3; i < src.px.size(); i += 4) src.px[i] = 0.25f;  // alpha is not read
    const float sigma[3] = {1.0f, 2.0f, 3.0f};
    Buf dst;
    // Each tap to the side is clamped back to the only column, so the result is a weighted mean of
    // one value; only rounding can change it.
    grainBlur(src, dst, true, sigma, 9.5f);
    ASSERT_EQ(dst.w, 1);
    ASSERT_EQ(dst.h, 40);
    for (int y = 0; y < 40; ++y) {
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(dst.at(0, y)[c], src.at(0, y)[c]);
        EXPECT_EQ(dst.at(0, y)[3], 1.0f);
    }
}

TEST(GrainBlur, WholePixelTapsWithClampedEdges) {
    // Row of 5 pixels, reach 2.5 (offsets -2..2), one sigma per channel.
    Buf src;
    src.reset(5, 2);
    // Each pixel, channel and row gets its own value, such as 132 for x = 3, y = 1, channel 2, so
    // a mixed-up index shows in the result.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c) src.at(x, y)[c] = float(x * 10 + c + y * 100);
    const float sigma[3] = {0.7f, 1.3f, 2.0f};
    for (bool horizontal : {true, false}) {
        const Buf in = horizontal ? src : [&] {
            // The same data laid out as a column.
            Buf t;
            t.reset(2, 5);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 5; ++x)
                    for (int c = 0; c < 3; ++c) t.at(y, x)[c] = src.at(x, y)[c];
            return t;
        }();
        Buf dst;
        grainBlur(in, dst, horizontal, sigma, 2.5f);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 5; ++x) {
                // The vertical case swaps the coordinates back, so both directions are checked
                // against the same expected row.
                const float* got = horizontal ? dst.at(x, y) : dst.at(y, x);
                for (int c = 0; c < 3; ++c) {
                    double sum = 0, wsum = 0;
                    for (int o = -2; o <= 2; ++o) {
                        const double w = std::exp(-0.5 * o * o / (double(sigma[c]) * sigma[c]));
                        // Taps beyond the edge repeat the edge pixel: at x = 0 the offsets -2, -1
                        // and 0 all read pixel 0. They keep their weight, so the divisor is the
                        // same for every pixel.
                        sum += w * src.at(std::clamp(x + o, 0, 4), y)[c];
                        wsum += w;
                    }
                    EXPECT_NEAR(got[c], sum / wsum, 1e-4) << horizontal << " " << x << " " << c;
                }
                EXPECT_EQ(got[3], 1.0f);
            }
        }
    }
}

TEST(GrainBlur, KeepsAConstant) {
    Buf flat;
    flat.reset(70, 50);
    // Alpha is filled with 0.375 too, yet 1 is expected in the result, since the blur writes alpha
    // instead of filtering it.
    for (float& v : flat.px) v = 0.375f;
    const float sigma[3] = {3.0f, 4.0f, 5.0f};
    for (bool horizontal : {true, false}) {
        Buf out;
        // Sigma 5 at reach 16 touches the edges over much of a 70 by 50 buffer; dropping taps
        // there without renormalising would darken the borders.
        grainBlur(flat, out, horizontal, sigma, 16.0f);
        for (std::size_t i = 0; i < out.px.size(); ++i)
            ASSERT_NEAR(out.px[i], i % 4 == 3 ? 1.0f : 0.375f, 1e-6f);
    }
}

TEST(GrainBlur, SameWhateverTheThreadCount) {
    const Buf src = noiseBuf(50, 120, 11);
    const float sigma[3] = {0.8f, 1.5f, 2.6f};
    Buf a, b, c, d;
    {
        Threads t(1);
        grainBlur(src, a, true, sigma, 8.3f);
        grainBlur(src, c, false, sigma, 8.3f);
    }
    {
        Threads t(8);
        grainBlur(src, b, true, sigma, 8.3f);
        grainBlur(src, d, false, sigma, 8.3f);
    }
    EXPECT_EQ(a.px, b.px);
    EXPECT_EQ(c.px, d.px);
}

// ---- the grain of one pixel -------------------------------------------------

TEST(GrainResponse, ToneWeights) {
    // The default weights are 0.5, 1 and 0.35. Their ranges overlap, so black gives slightly more
    // than 0.5 and white slightly more than 0.35.
    Params p;
    EXPECT_NEAR(grainResponse(p, 0.0f), 0.5227f, 1e-4f);
    EXPECT_NEAR(grainResponse(p, 0.5f), 0.8961f, 1e-4f);
    EXPECT_NEAR(grainResponse(p, 1.0f), 0.3795f, 1e-4f);
    p.grainSh = p.grainMid = p.grainHi = 1.0f;
    // The step of 1/16 is exact in binary, so the loop reaches 1.0 itself. Equal weights must
    // cancel out with no rounding left over.
    for (float Y = 0.0f; Y <= 1.0f; Y += 0.0625f) EXPECT_EQ(grainResponse(p, Y), 1.0f) << Y;
}

// Grain look with everything but the rule under test neutral.
Params plainGrain() {
    // Zero roughness skips the tanh shaping, full chroma keeps the three layers apart, and zero
    // clump and ride make those two inputs irrelevant. Each test then turns on the one rule it
    // checks.
    Params p;
    p.grain = 0.1f;
    p.grainRough = 0.0f;
    p.grainChroma = 1.0f;
    p.grainClump = 0.0f;
    p.grainRide = 0.0f;
    p.grainSh = p.grainMid = p.grainHi = 1.0f;
    return p;
}

TEST(GrainOffset, PlainGrainIsNoiseTimesAmount) {
    const Params p = plainGrain();
    // The clump value 0.7 must have no effect here. With an amplitude of 0.045 the offsets are
    // 0.045, -0.09 and 0.0225.
    const V3 o = grainOffset(p, {1.0f, -2.0f, 0.5f}, 0.7f, 1.0f, {0.3f, 0.3f, 0.3f}, {0.3f, 0.3f, 0.3f});
    const float amp = 0.1f * 0.45f;
    EXPECT_FLOAT_EQ(o.r, 1.0f * amp);
    EXPECT_FLOAT_EQ(o.g, -2.0f * amp);
    EXPECT_FLOAT_EQ(o.b, 0.5f * amp);
}

TEST(GrainOffset, GritShapesAndRenormalises) {
    Params p = plainGrain();
    p.grainRough = 0.5f;
    // Roughness 0.5 means a grit of 2.5 * 0.5 = 1.25, and the caller must pass the gain that
    // belongs to it. Noise of 3.0 is squeezed to about 0.8 and brought up to 1.45, while 0.2 rises
    // to about 0.36.
    const float n = detail::gritNorm(1.25f);
    const V3 o = grainOffset(p, {0.2f, 3.0f, -1.0f}, 0.0f, n, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
    const float amp = 0.1f * 0.45f;
    EXPECT_NEAR(o.r, std::tanh(1.25f * 0.2f) / 1.25f * n * amp, 1e-7f);
    EXPECT_NEAR(o.g, std::tanh(1.25f * 3.0f) / 1.25f * n * amp, 1e-7f);
    EXPECT_NEAR(o.b, std::tanh(-1.25f) / 1.25f * n * amp, 1e-7f);
}

TEST(GrainOffset, NoColourWithEqualLayerGains) {
    Params p;  // default look: grit, clumping and ride on
    p.grainChroma = 0.0f;
    p.grainR = p.grainG = p.grainB = 1.3f;
    // The base is grey because the ride scales each channel by its own base; a coloured one would
    // part the channels even with zero chroma.
    const V3 grey{0.4f, 0.4f, 0.4f};
    const V3 o = grainOffset(p, {1.5f, -0.3f, 0.9f}, 0.8f, detail::gritNorm(1.25f), grey, grey);
    EXPECT_NE(o.r, 0.0f);
    EXPECT_EQ(o.r, o.g);
    EXPECT_EQ(o.g, o.b);
    // Layer gains weight the monochrome grain per channel.
    p.grainB = 0.0f;
    EXPECT_EQ(grainOffset(p, {1.5f, -0.3f, 0.9f}, 0.8f, 1.0f, grey, grey).b, 0.0f);
}

TEST(GrainOffset, RideScalesWithTheBase) {
    Params p = plainGrain();
    p.grainRide = 1.0f;
    const V3 g{1.0f, 1.0f, 1.0f};
    const V3 d{0.5f, 0.5f, 0.5f};
    // The ride factor is the base divided by 0.5, so bases of 0, 0.5 and 1 give 0, 1 and 2 times
    // the flat grain. The brightness input is a separate argument and stays at mid grey.
    const V3 o = grainOffset(p, g, 0.0f, 1.0f, d, {0.0f, 0.5f, 1.0f});
    const float flat = 0.1f * 0.45f;
    EXPECT_EQ(o.r, 0.0f);  // no grain where the channel is 0
    EXPECT_FLOAT_EQ(o.g, flat);
    EXPECT_FLOAT_EQ(o.b, 2.0f * flat);
    // Negative bases count as 0.
    EXPECT_EQ(grainOffset(p, g, 0.0f, 1.0f, d, {-0.5f, 0.0f, 0.0f}).r, 0.0f);
}

TEST(GrainOffset, ClumpingFactor) {
    Params p = plainGrain();
    const V3 g{1.0f, 1.0f, 1.0f};
    const V3 d{0.5f, 0.5f, 0.5f};
    const float flat = grainOffset(p, g, 0.0f, 1.0f, d, d).r;
    p.grainClump = 1.0f;
    struct Case {
        float clump, factor;
    };
    // The factor is 1 + 0.8 * clump, kept between 0 and 2.6: 1 gives 1.8, -0.5 gives 0.6, and 5
    // stops at 2.6. The lower limit keeps deep negative clumps from flipping the sign of the
    // grain.
    const Case cases[] = {{0.0f, 1.0f},  {2.0f, 2.6f},   {5.0f, 2.6f},  {-1.25f, 0.0f},
                          {-2.0f, 0.0f}, {-0.5f, 0.6f},  {1.0f, 1.8f}};
    for (const Case& c : cases)
        EXPECT_NEAR(grainOffset(p, g, c.clump, 1.0f, d, d).r, flat * c.factor, 1e-7f) << c.clump;
    p.grainClump = 0.0f;
    EXPECT_EQ(grainOffset(p, g, -2.0f, 1.0f, d, d).r, flat);
}

TEST(GrainOffset, GrainOnlyViewHasAFloor) {
    Params p = plainGrain();
    p.grain = 0.0f;
    const V3 g{1.0f, 1.0f, 1.0f};
    const V3 d{0.5f, 0.5f, 0.5f};
    EXPECT_EQ(grainOffset(p, g, 0.0f, 1.0f, d, d).r, 0.0f);
    p.grainSolo = true;
    // In the view the amount is raised to at least 0.04. The larger amount of 0.2 below passes
    // unchanged, and a mix of 0 still removes everything because it multiplies after the minimum.
    EXPECT_FLOAT_EQ(grainOffset(p, g, 0.0f, 1.0f, d, d).r, 0.04f * 0.45f);
    p.grain = 0.2f;
    EXPECT_FLOAT_EQ(grainOffset(p, g, 0.0f, 1.0f, d, d).r, 0.2f * 0.45f);
    p.grainMix = 0.0f;
    EXPECT_EQ(grainOffset(p, g, 0.0f, 1.0f, d, d).r, 0.0f);
}

TEST(GrainOffset, BrightnessIsClampedLuminance) {
    Params p = plainGrain();
    p.grainSh = 0.5f;
    p.grainMid = 1.0f;
    p.grainHi = 0.35f;
    const V3 g{1.0f, 1.0f, 1.0f};
    const float amp = 0.1f * 0.45f;
    // Brightness -1 is treated as 0 and 3 as 1, so the results equal the tone weights of black and
    // white. The base can be left empty since the ride is off.
    EXPECT_NEAR(grainOffset(p, g, 0, 1, {-1.0f, -1.0f, -1.0f}, {}).r, 0.5227f * amp, 1e-5f);
    EXPECT_NEAR(grainOffset(p, g, 0, 1, {3.0f, 3.0f, 3.0f}, {}).r, 0.3795f * amp, 1e-5f);
    // The weights add up to 0.19134 + 0.14304 + 0.04332 = 0.3777, a value where swapped channels
    // would give another result.
    const float Y = 0.2126f * 0.9f + 0.7152f * 0.2f + 0.0722f * 0.6f;
    EXPECT_FLOAT_EQ(grainOffset(p, g, 0, 1, {0.9f, 0.2f, 0.6f}, {}).r, grainResponse(p, Y) * amp);
}

// ---- the fields and grainDelta on a render context --------------------------

struct GrainCtx {
    Params p;
    Ctx c;
    GrainCtx(int w, int h, std::uint32_t frame) {
        // The context points at this object's own p, so later changes to p are seen by grainDelta.
        // A copied GrainCtx would still point into the original, so these objects must not be
        // copied.
        c.params = &p;
        c.W = w;
        c.H = h;
        // Rounds up, so a frame 1 pixel wide still has a clump field 1 pixel wide.
        c.qw = std::max(1, (w + 3) / 4);
        c.qh = std::max(1, (h + 3) / 4);
        c.frame = frame;
    }
};

TEST(RenderGrain, BuildsBothFieldsFromTheFrameSeed) {
    GrainCtx g(64, 48, 5);
    g.c.renderGrain();
    ASSERT_TRUE(g.c.grainReady);
    const GrainSetup s = detail::grainSetup(g.p, 64, 48);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(g.c.gNorm[c], s.norm[c]);
    EXPECT_EQ(g.c.clumpNorm, s.clumpNorm);

    // Rebuilds the fine field step by step: noise seeded with the frame number, then the
    // horizontal and the vertical blur. The order matters for the exact comparison, since swapping
    // the passes changes the rounding.
    Buf raw, tmp, field;
    raw.reset(64, 48);
    noiseInto(raw, 5);
    grainBlur(raw, tmp, true, s.sigmaX, s.reachX);
    grainBlur(tmp, field, false, s.sigmaY, s.reachY);
    ASSERT_EQ(g.c.grainField.w, 64);
    ASSERT_EQ(g.c.grainField.h, 48);
    EXPECT_EQ(g.c.grainField.px, field.px);

    Buf clump, ctmp, cfield;
    clump.reset(16, 12);
    // The clump noise is made at quarter size with a shifted seed; the same seed would tie the
    // clumps to the fine grain.
    noiseInto(clump, 5 + 7919u);
    blur(clump, ctmp, true, s.clumpSigma);
    blur(ctmp, cfield, false, s.clumpSigma);
    ASSERT_EQ(g.c.clumpField.w, 16);
    ASSERT_EQ(g.c.clumpField.h, 12);
    EXPECT_EQ(g.c.clumpField.px, cfield.px);
}

TEST(RenderGrain, FrameSeedWrapsAround) {
    GrainCtx a(8, 8, 0xFFFFFFFFu);
    a.c.renderGrain();
    const GrainSetup s = detail::grainSetup(a.p, 8, 8);
    Buf clump, tmp, field;
    clump.reset(2, 2);
    // The unsigned sum 0xFFFFFFFF + 7919 wraps to 7918, so the last frame number needs no special
    // case.
    noiseInto(clump, 7918u);
    blur(clump, tmp, true, s.clumpSigma);
    blur(tmp, field, false, s.clumpSigma);
    EXPECT_EQ(a.c.clumpField.px, field.px);
}

TEST(RenderGrain, NormalisedLayersHaveUnitVariance) {
    // Grain sized as on a 4K frame, so each layer is blurred over several
    // pixels and the norms matter.
    const Params p;
    // The set-up is for 3840 pixels but the buffer is only 256 wide; sigmas count pixels, so the
    // statistics hold at any buffer size.
    const GrainSetup s = detail::grainSetup(p, 3840, 2160);
    Buf raw, tmp, field;
    raw.reset(256, 256);
    noiseInto(raw, 3);
    grainBlur(raw, tmp, true, s.sigmaX, s.reachX);
    grainBlur(tmp, field, false, s.sigmaY, s.reachY);
    double sq[3] = {}, blurred = 0;
    for (std::size_t i = 0; i < field.px.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const double v = double(field.px[i + c]) * s.norm[c];
            sq[c] += v * v;
        }
        blurred += double(field.px[i + 2]) * field.px[i + 2];
    }
    const double n = 256.0 * 256.0;
    // Blurred neighbours are alike, which leaves fewer independent samples than pixels, so the
    // tolerance is wider than for raw noise.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(sq[c] / n, 1.0, 0.1) << c;
    // At sigma 1.55 about 0.18 of the variance passes each blur, and 0.18² is about 0.033.
    EXPECT_LT(blurred / n, 0.1);  // without its norm the blue layer is faint
}

TEST(RenderGrain, SameWhateverTheThreadCount) {
    GrainCtx a(96, 160, 42), b(96, 160, 42);
    {
        Threads t(1);
        a.c.renderGrain();
    }
    {
        Threads t(8);
        b.c.renderGrain();
    }
    EXPECT_EQ(a.c.grainField.px, b.c.grainField.px);
    EXPECT_EQ(a.c.clumpField.px, b.c.clumpField.px);
}

TEST(RenderGrain, OneByOneFrame) {
    GrainCtx g(1, 1, 1);
    g.c.renderGrain();
    // One pixel of four floats: the quarter size must not drop to 0, and each blur tap falls back
    // on that single pixel.
    EXPECT_EQ(g.c.grainField.px.size(), 4u);
    EXPECT_EQ(g.c.clumpField.px.size(), 4u);
    const V3 d = g.c.grainDelta(0.5f, 0.5f, 0, 0, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
    EXPECT_TRUE(std::isfinite(d.r) && std::isfinite(d.g) && std::isfinite(d.b));
}

TEST(GrainDelta, ReadsTheFieldsAtThePixel) {
    GrainCtx g(40, 36, 9);
    g.c.renderGrain();
    const V3 d{0.3f, 0.6f, 0.2f};
    for (int y : {0, 17, 35}) {
        for (int x : {0, 21, 39}) {
            const float u = (x + 0.5f) / 40, v = (y + 0.5f) / 36;
            // The fine field is read at the pixel itself. The clump field is only 10 by 9 here, so
            // it is sampled by relative position, and just its first channel is used.
            const float* f = g.c.grainField.at(x, y);
            float clump[4];
            g.c.clumpField.sample(u, v, clump);
            const V3 want = grainOffset(
                g.p, {f[0] * g.c.gNorm[0], f[1] * g.c.gNorm[1], f[2] * g.c.gNorm[2]},
                clump[0] * g.c.clumpNorm, detail::gritNorm(1.25f), d, d);
            const V3 got = g.c.grainDelta(u, v, x, y, d, d);
            EXPECT_EQ(got.r, want.r);
            EXPECT_EQ(got.g, want.g);
            EXPECT_EQ(got.b, want.b);
        }
    }
}

TEST(GrainDelta, ZeroFieldGivesNoGrain) {
    GrainCtx g(4, 4, 1);
    // The view's minimum amount rules out a zero amplitude, so the zero result can only come from
    // the empty fields.
    g.p.grainSolo = true;
    g.c.grainField.reset(4, 4);
    g.c.clumpField.reset(1, 1);
    const V3 o = g.c.grainDelta(0.5f, 0.5f, 2, 2, {0.7f, 0.1f, 0.4f}, {0.5f, 0.5f, 0.5f});
    EXPECT_EQ(o.r, 0.0f);
    EXPECT_EQ(o.g, 0.0f);
    EXPECT_EQ(o.b, 0.0f);
}

TEST(GrainDelta, GritChangeTakesEffectOnEveryThread) {
    GrainCtx g(16, 16, 2);
    g.c.renderGrain();
    const V3 d{0.5f, 0.5f, 0.5f};
    auto expected = [&](float grit) {
        const float* f = g.c.grainField.at(3, 4);
        float clump[4];
        g.c.clumpField.sample(0.25f, 0.3f, clump);
        // Works on a copy and calls gritNorm directly, so the expected values depend neither on
        // the memo nor on the grit currently set in g.p.
        Params q = g.p;
        q.grainRough = grit;
        return grainOffset(q, {f[0] * g.c.gNorm[0], f[1] * g.c.gNorm[1], f[2] * g.c.gNorm[2]},
                           clump[0] * g.c.clumpNorm, detail::gritNorm(2.5f * grit), d, d)
            .r;
    };
    // Each thread sees a sequence of grits, the same value returning after
    // another one and after grit 0, which leaves the memo alone.
    const float grits[] = {0.5f, 0.9f, 0.0f, 0.9f, 0.5f, 0.2f};
    auto run = [&](std::vector<float>& got) {
        for (float grit : grits) {
            // grainDelta reads the roughness through the context's pointer, so changing it here
            // takes effect without building the fields again; they do not depend on grit.
            g.p.grainRough = grit;
            got.push_back(g.c.grainDelta(0.25f, 0.3f, 3, 4, d, d).r);
        }
    };
    std::vector<float> want;
    for (float grit : grits) want.push_back(expected(grit));
    std::vector<float> here;
    run(here);
    EXPECT_EQ(here, want);
    // Threads that render alternately each keep their own memo.
    for (int i = 0; i < 3; ++i) {
        std::vector<float> there;
        std::thread t([&] { run(there); });
        // Joining inside the loop keeps the threads from overlapping, which matters because run
        // writes to the shared g.p. Each new thread also starts with an empty memo.
        t.join();
        EXPECT_EQ(there, want);
    }
}

}  // namespace
}  // namespace bwk
