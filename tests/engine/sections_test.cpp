// The per-pixel formulas and per-frame constants of each section.
#include "engine/sections.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/detail.h"

namespace bwk {
namespace {

constexpr float kPi = 3.14159265f;

// ------------------------------------------------------------------ jitter

TEST(Jitter, KnownDrawsAtTimeZeroAndOneFrameLater) {
    // An amount of 1 leaves the draws unscaled, so the expected values are the draws themselves.
    Params p;
    p.jitter = 1.0f;
    struct Case {
        double time;
        float expect[6];
    };
    const Case cases[] = {
        {0.0, {-0.1417477f, -0.01128697f, 0.02916896f, 0.3358303f, -0.4119614f, -0.2728343f}},
        {1.0 / 24.0, {0.09094667f, -0.3822621f, -0.4003931f, -0.2970942f, -0.1856567f, -0.2265415f}},
    };
    for (const Case& c : cases) {
        float j[6];
        detail::jitter(p, c.time, j);
        for (int k = 0; k < 6; ++k) EXPECT_NEAR(j[k], c.expect[k], 1e-6f) << "time " << c.time << " k " << k;
    }
}

TEST(Jitter, ScalesWithTheAmountAndStepsTwentyFourTimesASecond) {
    Params p;
    p.jitter = 1.0f;
    float one[6], two[6], same[6], next[6];
    detail::jitter(p, 0.0, one);
    p.jitter = 2.5f;
    detail::jitter(p, 0.0, two);
    for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(two[k], one[k] * 2.5f);
    // Times 24 these are 0.48 and 0.9984, both still in step 0, so the draws must be identical;
    // 1/24 begins step 1.
    for (const double t : {0.02, 0.0416}) {
        detail::jitter(p, t, same);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(same[k], two[k]) << "time " << t;
    }
    detail::jitter(p, 1.0 / 24.0, next);
    EXPECT_NE(next[0], two[0]);
}

TEST(Jitter, ZeroWhenOffsetIsOffOrTheAmountIsZero) {
    Params p;
    p.jitter = 3.0f;
    p.on[static_cast<int>(Section::offset)] = false;
    // Starting from ones shows that jitter writes all six zeros itself, rather than returning with
    // the array untouched.
    float j[6] = {1, 1, 1, 1, 1, 1};
    detail::jitter(p, 0.5, j);
    for (float v : j) EXPECT_EQ(v, 0.0f);
    p.on[static_cast<int>(Section::offset)] = true;
    p.jitter = 0.0f;
    // The first half left zeros behind, so one entry is made non-zero again for the second.
    j[0] = 1;
    detail::jitter(p, 0.5, j);
    for (float v : j) EXPECT_EQ(v, 0.0f);
}

TEST(Jitter, AnyTimeGivesFiniteDraws) {
    Params p;
    p.jitter = 1.0f;
    // C++ leaves the conversion of NaN or an out-of-range double to an integer undefined, so such
    // times need handling before a step number is formed. At amount 1 the draws must stay within
    // -1 to 1.
    for (const double t : {-5.0, 1e30, -1e30, std::nan(""), HUGE_VAL}) {
        float j[6];
        detail::jitter(p, t, j);
        for (float v : j) EXPECT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f) << "time " << t;
    }
}

// ---------------------------------------------------------------- hueToDir

TEST(HueToDir, KnownDirections) {
    struct Case {
        float hue, cb, cr;
    };
    // Directions are unit vectors in (Cb, Cr). Hue 0 is that of pure red: Cb = -0.2126 / 1.8556 =
    // -0.1146 and Cr = 0.7874 / 1.5748 = 0.5, which scaled to length 1 give -0.2234 and 0.9747.
    for (const Case c : {Case{0, -0.223355f, 0.974737f}, Case{38, -0.860480f, 0.509484f},
                         Case{195, 0.479083f, -0.877770f}, Case{360, -0.223355f, 0.974737f}}) {
        float d[2];
        detail::hueToDir(c.hue, d);
        EXPECT_NEAR(d[0], c.cb, 1e-5f) << "hue " << c.hue;
        EXPECT_NEAR(d[1], c.cr, 1e-5f) << "hue " << c.hue;
        EXPECT_NEAR(d[0] * d[0] + d[1] * d[1], 1.0f, 1e-6f);
    }
    // Hues wrap at 360, so -30 and 330 must agree to the last bit.
    float neg[2], pos[2];
    detail::hueToDir(-30.0f, neg);
    detail::hueToDir(330.0f, pos);
    EXPECT_EQ(neg[0], pos[0]);
    EXPECT_EQ(neg[1], pos[1]);
}

// ------------------------------------------------------------------ Offset

TEST(Offset, ConstantsInTextureUnits) {
    Params p;
    p.rY = 1.0f;
    p.bX = 2.0f;
    p.fringe = 4.8f;
    const float jit[6] = {0, 0, 0, 0, 0.5f, 0};
    const OffsetConsts k = offsetConsts(p, jit, 1920, 1080);
    // Offsets are stored as x, y pairs, red first and blue from index 4, as fractions of the
    // frame. Blue's x adds slider and jitter: 2 + 0.5 = 2.5 pixels of 1920.
    EXPECT_FLOAT_EQ(k.off[1], 1.0f / 1080.0f);
    EXPECT_FLOAT_EQ(k.off[4], 2.5f / 1920.0f);
    EXPECT_EQ(k.off[0], 0.0f);
    // Fringe 4.8 over the half width of 960 is 0.005, taken from red's scale and added to blue's.
    EXPECT_FLOAT_EQ(k.scaleR, 0.995f);
    EXPECT_FLOAT_EQ(k.scaleB, 1.005f);
}

TEST(Offset, SlidersMoveChannelsByFrameWidthOver1920Pixels) {
    // A 96-wide frame: rX 20 moves red one pixel right, bY -20 moves blue one pixel down.
    Buf cur;
    cur.reset(96, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 96; ++x) {
            float* px = cur.at(x, y);
            // Red holds its column and blue its row, so a sampled value tells where it was read.
            px[0] = static_cast<float>(x);
            px[1] = static_cast<float>(x + 1000 * y);
            px[2] = static_cast<float>(y);
        }
    Params p;
    p.rX = 20.0f;
    p.bY = -20.0f;
    const float jit[6] = {};
    const OffsetConsts k = offsetConsts(p, jit, 96, 6);
    const int x = 40, y = 3;
    const V3 lin = {cur.at(x, y)[0], cur.at(x, y)[1], cur.at(x, y)[2]};
    // The half added to x and y aims at the pixel's centre, where filtering returns the stored
    // value unmixed. A slider of 20 in a 96-wide frame is 20 * 96 / 1920 = 1 pixel: red comes from
    // column 39 and blue from row 4.
    const V3 o = offsetPixel(cur, (x + 0.5f) / 96.0f, (y + 0.5f) / 6.0f, lin, k);
    EXPECT_NEAR(o.r, 39.0f, 1e-4f);
    EXPECT_NEAR(o.g, lin.g, 1e-3f);
    EXPECT_NEAR(o.b, 4.0f, 1e-4f);

    p.offsetMix = 0.0f;
    const V3 none = offsetPixel(cur, (x + 0.5f) / 96.0f, (y + 0.5f) / 6.0f, lin, offsetConsts(p, jit, 96, 6));
    EXPECT_EQ(none.r, lin.r);
    EXPECT_EQ(none.b, lin.b);
}

TEST(Offset, FringeKeepsTheCentreAndSplitsRedAndBlueTowardTheEdges) {
    Buf cur;
    cur.reset(64, 1);
    for (int x = 0; x < 64; ++x)
        for (int c = 0; c < 3; ++c) cur.at(x, 0)[c] = static_cast<float>(x);
    Params p;
    p.fringe = 10.0f;
    const float jit[6] = {};
    const OffsetConsts k = offsetConsts(p, jit, 64, 1);
    // The middle of 64 columns lies between 31 and 32, hence 31.5. Scaling about the centre leaves
    // that point where it is.
    const V3 centre = offsetPixel(cur, 0.5f, 0.5f, {31.5f, 31.5f, 31.5f}, k);
    EXPECT_NEAR(centre.r, 31.5f, 1e-4f);
    EXPECT_NEAR(centre.b, 31.5f, 1e-4f);
    const V3 right = offsetPixel(cur, 60.5f / 64.0f, 0.5f, {60, 60, 60}, k);
    EXPECT_LT(right.r, 60.0f);  // red is enlarged: sampled nearer the centre
    EXPECT_GT(right.b, 60.0f);
    EXPECT_NEAR(right.g, 60.0f, 1e-4f);
}

// ---------------------------------------------------------------- Scatter

TEST(Scatter, HalationLuminanceInItsTintPlusBloomInItsColour) {
    Params p;
    p.halAmt = 0.5f;
    p.bloomAmt = 0.25f;
    p.scatterMix = 0.5f;
    const V3 o = scatterPixel({0.1f, 0.2f, 0.3f}, {1.0f, 0.0f, 0.0f}, {0.4f, 0.8f, 1.2f}, p, scatterConsts());
    // Only the luminance of the halation counts, not its colour: pure red gives 0.2126, times the
    // amount 0.5 is 0.1063. The tint 1, 0.3, 0.07 then colours it, so red ends at 0.1 + 0.5 *
    // (0.1063 + 0.1) = 0.20315.
    const float hl = 0.2126f * 0.5f;
    EXPECT_FLOAT_EQ(o.r, 0.1f + 0.5f * (hl * 1.0f + 0.25f * 0.4f));
    EXPECT_FLOAT_EQ(o.g, 0.2f + 0.5f * (hl * 0.3f + 0.25f * 0.8f));
    EXPECT_FLOAT_EQ(o.b, 0.3f + 0.5f * (hl * 0.07f + 0.25f * 1.2f));
    EXPECT_FLOAT_EQ(scatterThreshold(1.0f), 1.0f);
    EXPECT_EQ(scatterThreshold(0.0f), 0.0f);
    p.scatterMix = 0.0f;
    EXPECT_EQ(scatterPixel({0.1f, 0.2f, 0.3f}, {1, 1, 1}, {1, 1, 1}, p, scatterConsts()).g, 0.2f);
}

TEST(Prefilter, LocalLevelAndLightAboveThreshold) {
    float t[4];
    // With 0 as second argument the fourth value is the log2 of the level, and the colour stays 0
    // even for a threshold of 0.
    prepTexel({0.18f, 0.18f, 0.18f}, 0, 0.0f, t);
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_NEAR(t[3], std::log2(0.18f), 1e-6f);
    // Black is floored at 0.00001, about -16.6 stops, because log2 of zero would be minus
    // infinity.
    prepTexel({0, 0, 0}, 0, 0.0f, t);
    EXPECT_FLOAT_EQ(t[3], std::log2(0.00001f));
    // With 1 the threshold is subtracted from each channel and the rest stops at 0: 1.5 leaves
    // 0.5, while 0.9 gives 0 and not -0.1.
    prepTexel({1.5f, 0.9f, 1.0f}, 1, 1.0f, t);
    EXPECT_FLOAT_EQ(t[0], 0.5f);
    EXPECT_EQ(t[1], 0.0f);
    EXPECT_EQ(t[2], 0.0f);
    EXPECT_EQ(t[3], 1.0f);
}

// ------------------------------------------------------------------ Squash

TEST(Squash, UniformMidGreyGetsOnlyTheMakeupGain) {
    const Params p;  // the default look
    // The local level equals the pixel's own, so there is no local contrast to change, and 2^0.25,
    // about 1.189, is the whole gain.
    const V3 o = squashPixel({0.18f, 0.18f, 0.18f}, std::log2(0.18f), p);
    const float expect = 0.18f * std::exp2(0.25f);  // about 0.214057
    EXPECT_NEAR(o.r, expect, 1e-6f);
    EXPECT_NEAR(o.g, expect, 1e-6f);
    EXPECT_NEAR(o.b, expect, 1e-6f);
    EXPECT_NEAR(expect, 0.214057f, 1e-6f);
}

TEST(Squash, SoftClip) {
    EXPECT_EQ(soft(0.9f), 0.9f);
    EXPECT_EQ(soft(0.5f), 0.5f);
    EXPECT_EQ(soft(-3.0f), -3.0f);
    // Up to 0.9 the value passes unchanged; above it the rest eases toward 1. Here that is 0.9 +
    // 0.1 * (1 - e^-1) = 0.963212.
    EXPECT_NEAR(soft(1.0f), 0.963212f, 1e-6f);
    EXPECT_LT(soft(1.5f), 1.0f);
    EXPECT_GT(soft(1.5f), 0.9997f);
    // Rounding may reach exactly 1 for huge input, so this bound allows equality.
    EXPECT_LE(soft(1e30f), 1.0f);
}

TEST(Squash, CompressorKneeAndRatio) {
    EXPECT_EQ(comp(1.0f, 1.0f, 4.0f, 0.0f), 1.0f);           // hard knee: at the threshold
    EXPECT_FLOAT_EQ(comp(2.0f, 1.0f, 4.0f, 0.0f), 1.25f);    // one stop above: 1 + 1/R
    EXPECT_EQ(comp(0.5f, 1.0f, 4.0f, 0.0f), 0.5f);           // below: untouched
    EXPECT_EQ(comp(-3.0f, 1.0f, 4.0f, 2.0f), -3.0f);         // below the knee
    EXPECT_EQ(comp(7.0f, 1.0f, 1.0f, 2.0f), 7.0f);           // ratio 1: identity
    // The pieces meet at both ends of the knee.
    for (const float edge : {-1.0f, 1.0f}) {
        // The knee is centred on the threshold 1 and 2 wide, so it runs from 0 to 2. A jump at
        // either end would show as a step in smooth tones.
        const float x = 1.0f + edge;  // d = +-K/2 with K = 2
        EXPECT_NEAR(comp(x - 1e-4f, 1.0f, 4.0f, 2.0f), comp(x + 1e-4f, 1.0f, 4.0f, 2.0f), 1e-3f);
    }
}

TEST(Squash, IdentityCurveReturnsTheInput) {
    Params p;
    // Ratios and punch of 1 with no makeup leave the curve without effect, so every link setting
    // must give the same answer.
    p.hiRatio = 1.0f;
    p.loRatio = 1.0f;
    p.punch = 1.0f;
    p.makeup = 0.0f;
    p.detail = 0.0f;
    for (const float link : {0.0f, 0.6f, 1.0f}) {
        p.link = link;
        const V3 lin = {0.05f, 0.3f, 0.7f};
        const V3 o = squashPixel(lin, -4.0f, p);
        EXPECT_NEAR(o.r, lin.r, 1e-6f);
        EXPECT_NEAR(o.g, lin.g, 1e-6f);
        EXPECT_NEAR(o.b, lin.b, 1e-6f);
        // The soft clip still applies under an identity curve, so only values up to 0.9 come back
        // unchanged.
        EXPECT_NEAR(squashPixel({2, 2, 2}, 0, p).r, soft(2.0f), 1e-6f);
    }
    // Local squash 1: the pixel takes the local level's luminance.
    p.detail = 1.0f;
    p.link = 1.0f;
    // Fully linked, all channels share one gain. The pixel's luminance is about 0.2503, so
    // reaching 0.05 takes a gain of about 0.2.
    const V3 o = squashPixel({0.1f, 0.3f, 0.2f}, std::log2(0.05f), p);
    EXPECT_NEAR(luma(o), 0.05f, 1e-6f);
}

TEST(Squash, BlackRisesOnlyThroughTheUnlinkedPath) {
    Params p;
    p.detail = 0.0f;
    const V3 o = squashPixel({0, 0, 0}, 0.0f, p);
    const float expect = 0.0000443f / (1.0f - p.link) * (1.0f - p.link);
    EXPECT_NEAR(o.r, expect, 0.0000005f);
    // Fully linked, the pixel is only multiplied by a gain, and zero times any gain stays zero.
    p.link = 1.0f;
    EXPECT_EQ(squashPixel({0, 0, 0}, 0.0f, p).g, 0.0f);
    p.link = 0.6f;
    // At mix 0 the 2.0 returns exactly, so the soft clip is mixed out as well.
    p.squashMix = 0.0f;
    EXPECT_EQ(squashPixel({0.3f, 0.7f, 2.0f}, 0.0f, p).b, 2.0f);
}

// -------------------------------------------------------------------- Glue

Params neutralGlue() {
    // Each value switches one step of Glue off, so a test can turn a single one back on and
    // measure it alone.
    Params p;
    p.bleed = 0.0f;
    p.satRatio = 1.0f;
    p.sat = 1.0f;
    p.gravity = 0.0f;
    p.shAmt = 0.0f;
    p.hiAmt = 0.0f;
    return p;
}

TEST(Glue, NeutralSettingsReturnThePixel) {
    const Params p = neutralGlue();
    const GlueConsts k = glueConsts(p);
    for (const V3 lin : {V3{0.1f, 0.5f, 0.9f}, V3{0.0f, 0.0f, 0.0f}, V3{0.7f, 0.2f, 0.05f}}) {
        const V3 o = gluePixel(lin, p, k);
        EXPECT_NEAR(o.r, lin.r, 2e-6f);
        EXPECT_NEAR(o.g, lin.g, 2e-6f);
        EXPECT_NEAR(o.b, lin.b, 2e-6f);
    }
}

TEST(Glue, AnchorCountRoundsHalvesUp) {
    // Halves go up: 2.5 gives 3, where rounding halves to even would give 2.
    EXPECT_EQ(anchorCount(2.5f), 3.0f);
    EXPECT_EQ(anchorCount(3.4999f), 3.0f);
    EXPECT_EQ(anchorCount(5.49f), 5.0f);
    Params p;
    p.anchors = 2.5f;
    p.anchorRot = 180.0f;
    const GlueConsts k = glueConsts(p);
    EXPECT_EQ(k.an, 3.0f);
    EXPECT_FLOAT_EQ(k.rot, kPi);
}

// A display colour of luma Y with chroma C at hue h (radians).
V3 displayAt(float Y, float C, float h) {
    // Red and blue follow from Cr and Cb, and green is solved from the luma weights so that the
    // luma is Y exactly. hueOf reverses this, with Cb as the x axis.
    const float Cb = C * std::cos(h), Cr = C * std::sin(h);
    const float r = Y + 1.5748f * Cr, b = Y + 1.8556f * Cb;
    return {r, (Y - 0.2126f * r - 0.0722f * b) / 0.7152f, b};
}

float hueOf(V3 d) {
    const float Y = luma(d);
    return std::atan2((d.r - Y) / 1.5748f, (d.b - Y) / 1.8556f);
}

TEST(Glue, GravityPullsHuesTowardTheAnchors) {
    Params p = neutralGlue();
    p.gravity = 1.0f;
    p.anchors = 3.0f;
    p.anchorRot = 0.0f;
    const GlueConsts k = glueConsts(p);
    const float deg = kPi / 180.0f;
    // Glue takes linear light, so the colour is converted on the way in and back before its hue is
    // measured.
    auto after = [&](float C, float h) { return hueOf(toSrgb(gluePixel(toLin(displayAt(0.5f, C, h)), p, k))); };
    // Three anchors without rotation stand at 0, 120 and 240 degrees, so a hue of 10 is drawn
    // toward 0.
    EXPECT_NEAR(after(0.15f, 10 * deg) / deg, 0.45f, 0.01f);
    EXPECT_NEAR(after(0.15f, 120 * deg) / deg, 120.0f, 0.01f);  // on an anchor: kept
    EXPECT_NEAR(after(0.15f, 60 * deg) / deg, 60.0f, 0.01f);    // halfway: kept
    const float weak = after(0.03f, 10 * deg) / deg;            // low chroma: pulled less
    EXPECT_GT(weak, 2.0f);
    EXPECT_LT(weak, 10.0f);
}

TEST(Glue, GreyGetsOnlyTheSplitTint) {
    const Params p;  // default look: shadows toward hue 195, highlights toward 38
    const GlueConsts k = glueConsts(p);
    for (const float grey : {0.1f, 0.5f, 0.95f}) {
        const V3 d = toSrgb(gluePixel(V3{toLin(grey), toLin(grey), toLin(grey)}, p, k));
        const float Y = luma(d);
        EXPECT_NEAR(Y, grey, 2e-6f);
        // Shadow and highlight weights are the squares of 1 - Y and Y: 0.81 and 0.01 at grey 0.1,
        // and 0.25 each at 0.5. Grey has no chroma of its own, so all the chroma measured below is
        // the tint.
        const float ws = (1 - grey) * (1 - grey), wh = grey * grey;
        EXPECT_NEAR((d.b - Y) / 1.8556f, ws * p.shAmt * k.shDir[0] + wh * p.hiAmt * k.hiDir[0], 2e-6f) << grey;
        EXPECT_NEAR((d.r - Y) / 1.5748f, ws * p.shAmt * k.shDir[1] + wh * p.hiAmt * k.hiDir[1], 2e-6f) << grey;
    }
}

TEST(Glue, MixZeroReturnsThePixel) {
    Params p;
    p.glueMix = 0.0f;
    const V3 lin = {0.3f, 0.05f, 0.6f};
    const V3 o = gluePixel(lin, p, glueConsts(p));
    EXPECT_NEAR(o.r, lin.r, 1e-6f);
    EXPECT_NEAR(o.g, lin.g, 1e-6f);
    EXPECT_NEAR(o.b, lin.b, 1e-6f);
}

// ------------------------------------------------------------------- Print

TEST(Print, BlackLiftWhiteCapAndVignette) {
    const Params p;  // fade 0.03, cap 0.97, vignette 0.18
    const PrintConsts k = printConsts(1920, 1080);
    auto display = [&](float d0, float u, float v) { return toSrgb(printPixel({toLin(d0), 0, 0}, u, v, p, k).r); };
    EXPECT_NEAR(display(0.0f, 0.5f, 0.5f), 0.03f, 1e-6f);
    EXPECT_NEAR(display(1.0f, 0.5f, 0.5f), 0.97f, 1e-5f);
    // Corners have radius 1, where the vignette factor is about 0.8223. It multiplies the already
    // capped value: 0.97 * 0.8223 = 0.7976.
    EXPECT_NEAR(display(1.0f, 0.0f, 0.0f), 0.797624f, 1e-5f);
    EXPECT_NEAR(display(1.0f, 1.0f, 1.0f), 0.797624f, 1e-5f);
    EXPECT_NEAR(vignetteRadius(0, 0, k), 1.0f, 1e-6f);
    EXPECT_EQ(vignetteRadius(0.5f, 0.5f, k), 0.0f);
}

TEST(Print, SixteenByNineEdges) {
    const PrintConsts k = printConsts(1920, 1080);
    // Radius is measured in pixels and divided by the half diagonal. For 16:9 the side edge is 8 /
    // sqrt(8 * 8 + 4.5 * 4.5) = 0.8716 and the top or bottom edge 4.5 / 9.179 = 0.4903, so the
    // sides darken more.
    EXPECT_NEAR(vignetteRadius(0.0f, 0.5f, k), 0.871576f, 1e-6f);
    EXPECT_NEAR(vignetteFactor(vignetteRadius(0.0f, 0.5f, k), 0.18f), 0.845715f, 1e-6f);
    EXPECT_NEAR(vignetteRadius(0.5f, 1.0f, k), 0.490261f, 1e-6f);
    EXPECT_GT(vignetteFactor(0.490261f, 0.18f), 0.845715f);
    EXPECT_EQ(vignetteFactor(0.3f, 0.18f), 1.0f);
}

TEST(Print, MixWorksOnTheUnclampedDisplayValue) {
    Params p;
    p.printMix = 0.5f;
    const V3 o = printPixel({toLin(1.5f), 0, 0}, 0.5f, 0.5f, p, printConsts(100, 100));
    // The print side is capped at 0.97 and the input keeps its 1.5, so half of each is 1.235.
    // Clamping the input to 1 first would give 0.985.
    EXPECT_NEAR(toSrgb(o.r), 1.235f, 1e-5f);
    p.printMix = 0.0f;
    // This point is off centre, at radius 0.8, so mix 0 must remove the vignette too.
    EXPECT_NEAR(toSrgb(printPixel({toLin(0.4f), 0, 0}, 0.1f, 0.1f, p, printConsts(100, 100)).r), 0.4f, 1e-6f);
}

// ------------------------------------------------------------------ Output

TEST(Output, MixStaysWithinTheSourceRange) {
    Params p;
    const OutputConsts k = outputConsts(p, nullptr);
    // The allowed range is 0 to 1, widened to take in the source's own value. Source 0.5 caps 1.3
    // at 1, source 2.0 lets 1.3 through, and source -0.2 raises -0.5 to -0.2.
    EXPECT_EQ(outputPixel({1.3f, 1.3f, -0.5f}, {0.5f, 2.0f, -0.2f}, k).r, 1.0f);
    EXPECT_EQ(outputPixel({1.3f, 1.3f, -0.5f}, {0.5f, 2.0f, -0.2f}, k).g, 1.3f);
    EXPECT_EQ(outputPixel({1.3f, 1.3f, -0.5f}, {0.5f, 2.0f, -0.2f}, k).b, -0.2f);
    p.mix = 0.5f;
    EXPECT_FLOAT_EQ(outputPixel({0.8f, 0, 0}, {0.2f, 0, 0}, outputConsts(p, nullptr)).r, 0.5f);
}

TEST(Output, GrainViewIsMidGreyPlusTheOffsetClamped) {
    // Adding 0.5 gives 0.5, 1.2 and -0.1, so the last two meet the clamp.
    const V3 o = grainView({0.0f, 0.7f, -0.6f});
    EXPECT_EQ(o.r, 0.5f);
    EXPECT_EQ(o.g, 1.0f);
    EXPECT_EQ(o.b, 0.0f);
}

}  // namespace
}  // namespace bwk
