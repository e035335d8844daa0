// Trilinear LUT lookup and the LUT blend.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/buf.h"
#include "engine/sections.h"

namespace bwk {
namespace {

// A cube of n points per axis whose grid point (r, g, b) holds f(r, g, b).
template <class F>
Lut cube(int n, F f) {
    Lut lut;
    lut.size = n;
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const V3 v = f(r, g, b);
                lut.data.insert(lut.data.end(), {v.r, v.g, v.b});
            }
    return lut;
}

Lut identity(int n) {
    return cube(n, [n](int r, int g, int b) {
        const float s = 1.0f / static_cast<float>(n - 1);
        return V3{r * s, g * s, b * s};
    });
}

// Distinct values everywhere, so a wrong index shows.
Lut scrambled(int n) {
    return cube(n, [](int r, int g, int b) {
        return V3{static_cast<float>(r * 3 + g * 5 + b * 7) * 0.01f, static_cast<float>(r * r + 2 * g) * 0.02f,
                  static_cast<float>(b * b - r + g) * 0.03f};
    });
}

void expectV3(V3 a, V3 b, float tol = 0.0f) {
    EXPECT_NEAR(a.r, b.r, tol);
    EXPECT_NEAR(a.g, b.g, tol);
    EXPECT_NEAR(a.b, b.b, tol);
}

V3 at(const Lut& l, int r, int g, int b) {
    const float* p = l.data.data() + 3 * ((b * l.size + g) * l.size + r);
    return {p[0], p[1], p[2]};
}

TEST(LutLookup, IdentityCubeReturnsItsInput) {
    const Lut two = identity(2);
    for (const V3 c : {V3{0, 0, 0}, V3{1, 1, 1}, V3{0.25f, 0.5f, 0.75f}, V3{0.9f, 0.1f, 0.33f}})
        expectV3(lutLookup(two, c), c, 1e-6f);
    const Lut many = identity(17);
    expectV3(lutLookup(many, {0.123f, 0.456f, 0.789f}), {0.123f, 0.456f, 0.789f}, 1e-6f);
}

TEST(LutLookup, DomainEdgesHoldAtTheGrid) {
    Lut l = scrambled(5);
    l.domainMin[0] = -1.0f;
    l.domainMax[0] = 3.0f;
    l.domainMin[2] = 0.5f;
    l.domainMax[2] = 2.0f;
    // Exactly at the top of the domain: the last grid point, nothing beyond.
    expectV3(lutLookup(l, {3.0f, 1.0f, 2.0f}), at(l, 4, 4, 4));
    // Beyond it, and below the bottom: the edge values, no extrapolation.
    expectV3(lutLookup(l, {50.0f, 7.0f, 1e30f}), at(l, 4, 4, 4));
    expectV3(lutLookup(l, {-1.0f, 0.0f, 0.5f}), at(l, 0, 0, 0));
    expectV3(lutLookup(l, {-9.0f, -1e30f, -3.0f}), at(l, 0, 0, 0));
    // A grid point inside the domain.
    expectV3(lutLookup(l, {1.0f, 0.25f, 1.25f}), at(l, 2, 1, 2), 1e-6f);
}

TEST(LutLookup, NotANumberIsTheDomainStart) {
    const Lut l = scrambled(4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    expectV3(lutLookup(l, {nan, 1.0f, 1.0f}), at(l, 0, 3, 3));
    expectV3(lutLookup(l, {nan, nan, nan}), at(l, 0, 0, 0));
}

TEST(LutLookup, InterpolatesRedThenGreenThenBlue) {
    const Lut l = scrambled(3);
    const V3 c = {0.2f, 0.7f, 0.9f};
    // Grid positions 0.4, 1.4, 1.8: corners (0|1, 1|2, 1|2).
    auto lerp3 = [](V3 a, V3 b, float t) { return lerp(a, b, t); };
    const float fr = 0.2f * 2 - 0, fg = 0.7f * 2 - 1, fb = 0.9f * 2 - 1;
    const V3 c00 = lerp3(at(l, 0, 1, 1), at(l, 1, 1, 1), fr);
    const V3 c10 = lerp3(at(l, 0, 2, 1), at(l, 1, 2, 1), fr);
    const V3 c01 = lerp3(at(l, 0, 1, 2), at(l, 1, 1, 2), fr);
    const V3 c11 = lerp3(at(l, 0, 2, 2), at(l, 1, 2, 2), fr);
    expectV3(lutLookup(l, c), lerp3(lerp3(c00, c10, fg), lerp3(c01, c11, fg), fb), 1e-6f);
}

TEST(LutApply, AmountZeroIsBitExact) {
    const Lut l = scrambled(3);
    for (const V3 c : {V3{0.3f, 0.1f, 0.7f}, V3{-2.5f, 7.25f, 1e20f}, V3{1.0f / 3.0f, 0.0f, 1.0f}}) {
        const V3 o = applyLut(l, c, 0.0f);
        EXPECT_EQ(o.r, c.r);
        EXPECT_EQ(o.g, c.g);
        EXPECT_EQ(o.b, c.b);
    }
    const V3 half = applyLut(l, {0.5f, 0.5f, 0.5f}, 0.5f);
    const V3 full = lutLookup(l, {0.5f, 0.5f, 0.5f});
    EXPECT_FLOAT_EQ(half.r, 0.5f + 0.5f * (full.r - 0.5f));
}

TEST(LutPosition, SizeBelowTwoIsNoLut) {
    Params p;
    p.lutPos = 1;
    Lut one = identity(2);
    one.size = 1;
    Lut none;
    EXPECT_EQ(effectiveLutPos(p, nullptr), 0);
    EXPECT_EQ(effectiveLutPos(p, &none), 0);
    EXPECT_EQ(effectiveLutPos(p, &one), 0);
    const Lut two = identity(2);
    EXPECT_EQ(effectiveLutPos(p, &two), 1);
    EXPECT_EQ(inputConsts(p, &one).lut, nullptr);
    EXPECT_EQ(outputConsts(p, &one).lutBefore, nullptr);
}

TEST(LutPosition, BeforeTheLookTakesTheRawSourceAtTheGridEdge) {
    Params p;
    p.lutPos = 1;
    const Lut l = identity(2);
    const InputConsts k = inputConsts(p, &l);
    // 1.5 is above the domain: held at 1, not carried through the curve as 1.5.
    const V3 lin = inputPixel({1.5f, 0.5f, -0.2f}, k);
    EXPECT_NEAR(lin.r, 1.0f, 1e-6f);
    EXPECT_NEAR(lin.g, toLin(0.5f), 1e-6f);
    EXPECT_EQ(lin.b, 0.0f);
}

TEST(LutPosition, AfterTheLookClampsTheLookupButBlendsFromTheUnclamped) {
    Params p;
    p.lutPos = 2;
    p.lutAmt = 0.5f;
    p.mix = 1.0f;
    // Domain 0..2 with output equal to input: a value of 1.2 would come back
    // as 1.2 if it were not clamped to 1 first.
    Lut l = cube(2, [](int r, int g, int b) { return V3{2.0f * r, 2.0f * g, 2.0f * b}; });
    for (float& f : l.domainMax) f = 2.0f;
    const OutputConsts k = outputConsts(p, &l);
    const V3 dry = {3.0f, 3.0f, 3.0f};  // a bright source leaves room above 1
    const V3 o = outputPixel({1.2f, 0.4f, 1.2f}, dry, k);
    EXPECT_NEAR(o.r, 0.6f + 0.5f * 1.0f, 1e-6f);
    EXPECT_NEAR(o.g, 0.4f, 1e-6f);
    p.lutAmt = 1.0f;
    EXPECT_NEAR(outputPixel({1.7f, 0.4f, 1.2f}, dry, outputConsts(p, &l)).r, 1.0f, 1e-6f);
}

}  // namespace
}  // namespace bwk
