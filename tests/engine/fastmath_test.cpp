// The pixel passes' fast paths against the plain formulas: the polynomial
// maths against the library, each per-pixel formula with FastMath against
// the same formula with LibMath, and the whole-texel blur against 49
// bilinear samples. Tolerances are stated per row; nothing may come out NaN.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "engine/buf.h"
#include "engine/detail.h"
#include "engine/fastmath.h"
#include "engine/grain.h"
#include "engine/sections.h"

namespace bwk {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// |fast - plain| <= abs + rel * |plain|, and fast is a number.
void expectClose(float fast, float plain, float abs, float rel, const char* what, float in) {
    ASSERT_FALSE(std::isnan(fast)) << what << "(" << in << ")";
    EXPECT_LE(std::fabs(fast - plain), abs + rel * std::fabs(plain)) << what << "(" << in << ") " << fast << " vs " << plain;
}

// A spread of inputs: a fine sweep plus the awkward points.
std::vector<float> sweep(float lo, float hi, int n) {
    std::vector<float> v;
    for (int i = 0; i <= n; ++i) v.push_back(lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(n));
    return v;
}

// x^y within the bound the passes' maths keep (FastMathBound below holds
// it against double precision): 2e-6 of the value. The product y log2(x)
// is not rounded as a whole, so the error does not grow with the result.
void expectPow(float x, float y) {
    const float plain = std::pow(x, y);
    expectClose(fm::powPos(x, y), plain, 0.0f, 2e-6f, "pow", x);
}

TEST(FastMath, PowersOfTheTransferCurves) {
    for (float x : sweep(0.00025f, 1.0f, 4000)) {
        expectPow(x, 2.4f);
        expectPow(x, 0.41666666f);
    }
    for (float x : {1.5f, 3.0f, 17.0f, 1000.0f, 1e6f, 1e20f, 1e-30f, 1.2e-38f}) expectPow(x, 0.41666666f);
    EXPECT_EQ(fm::powPos(0.0f, 2.4f), 0.0f);
    EXPECT_EQ(fm::powPos(kInf, 0.41666666f), kInf);
    EXPECT_TRUE(std::isnan(fm::powPos(kNaN, 2.4f)));
}

// powMid and powAbove leave out range ends that their inputs cannot reach,
// so each must give powPos's bits for every input it takes: a sweep over the
// bit patterns (every pattern was checked once, in vector and plain builds,
// at the transfer curves' exponents and at the largest ones), the patterns
// whose exponent and mantissa part are at their ends, every exponent they
// take at the x that push y log2(x) furthest, and the transfer curves' own
// inputs.
std::uint32_t bitsOf(float v) { return std::bit_cast<std::uint32_t>(v); }

std::vector<float> powTestBases() {
    std::vector<float> v;
    for (std::uint64_t i = 0; i < (std::uint64_t{1} << 32); i += 4099)
        v.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(i)));
    // Zero, denormals, the smallest and largest normals, infinity and NaNs,
    // either sign, each with the mantissas either side of log2Parts' split.
    for (std::uint32_t sign : {0u, 0x80000000u})
        for (std::uint32_t ex : {0u, 1u, 95u, 96u, 126u, 127u, 128u, 253u, 254u, 255u})
            for (std::uint32_t man : {0u, 1u, 0x3504f3u, 0x3504f4u, 0x400000u, 0x7fffffu})
                v.push_back(std::bit_cast<float>(sign | (ex << 23) | man));
    return v;
}

TEST(FastMath, PowMidIsPowPosBitForBit) {
    int bad = 0;
    for (float y : {kSrgbEncodePower, fm::kPowMidMaxExponent}) {
        for (float x : powTestBases()) {
            if (bitsOf(fm::powMid(x, y)) != bitsOf(fm::powPos(x, y))) ++bad;
            EXPECT_LT(bad, 5) << "first differences near " << x << " ^ " << y;
            if (bad >= 5) return;
        }
    }
    const float extremes[] = {std::bit_cast<float>(0x00000001u), std::bit_cast<float>(0x003504f3u), 1.17549435e-38f,
                              std::numeric_limits<float>::max(), std::bit_cast<float>(0x7f3504f3u), kInf,
                              std::bit_cast<float>(0x7fb504f4u), std::bit_cast<float>(0x7fffffffu)};
    for (float y = fm::kPowMidMaxExponent; y > 1e-6f; y *= 0.99f)
        for (float x : extremes) EXPECT_EQ(bitsOf(fm::powMid(x, y)), bitsOf(fm::powPos(x, y))) << x << " ^ " << y;
    // What toSrgb raises: from its threshold up, and the values handed to it
    // only to be dropped (below it, negatives floored at 0).
    for (float c : sweep(-0.5f, 4.0f, 9000)) {
        const float x = std::max(c, 0.0f);
        EXPECT_EQ(bitsOf(fm::powMid(x, kSrgbEncodePower)), bitsOf(fm::powPos(x, kSrgbEncodePower))) << x;
    }
}

TEST(FastMath, PowAboveIsPowPosBitForBit) {
    int bad = 0;
    for (float y : {kSrgbDecodePower, fm::kPowAboveMaxExponent}) {
        for (float x : powTestBases()) {
            if (!(x >= fm::kPowAboveMinBase) && x == x) continue;  // below its bases
            if (bitsOf(fm::powAbove(x, y)) != bitsOf(fm::powPos(x, y))) ++bad;
            EXPECT_LT(bad, 5) << "first differences near " << x << " ^ " << y;
            if (bad >= 5) return;
        }
    }
    const float extremes[] = {fm::kPowAboveMinBase, std::nextafter(fm::kPowAboveMinBase, 1.0f),
                              std::bit_cast<float>(0x2fb504f4u), 1.0f, std::numeric_limits<float>::max(),
                              std::bit_cast<float>(0x7f3504f3u), kInf, std::bit_cast<float>(0x7fb504f4u)};
    for (float y = fm::kPowAboveMaxExponent; y > 1e-6f; y *= 0.99f)
        for (float x : extremes) EXPECT_EQ(bitsOf(fm::powAbove(x, y)), bitsOf(fm::powPos(x, y))) << x << " ^ " << y;
    // What toLin raises: (x + 0.055) / 1.055 from black (and below) to the
    // largest float.
    for (float c : sweep(-0.5f, 4.0f, 9000)) {
        const float x = (std::max(c, 0.0f) + 0.055f) / 1.055f;
        EXPECT_EQ(bitsOf(fm::powAbove(x, kSrgbDecodePower)), bitsOf(fm::powPos(x, kSrgbDecodePower))) << x;
    }
    for (float c : {std::numeric_limits<float>::max(), 1e30f, 1e20f, 65504.0f, kInf, kNaN}) {
        const float x = (c + 0.055f) / 1.055f;
        EXPECT_EQ(bitsOf(fm::powAbove(x, kSrgbDecodePower)), bitsOf(fm::powPos(x, kSrgbDecodePower))) << x;
    }
}

TEST(FastMath, TransferCurvesMatchTheLibrary) {
    for (float c : sweep(-0.5f, 4.0f, 9000)) {
        expectClose(toLin<FastMath>(c), toLin(c), 1e-8f, 4e-7f, "toLin", c);
        expectClose(toSrgb<FastMath>(c), toSrgb(c), 1e-9f, 4e-7f, "toSrgb", c);
    }
    EXPECT_EQ(toSrgb<FastMath>(kInf), kInf);
    EXPECT_TRUE(std::isnan(toSrgb<FastMath>(kNaN)) == std::isnan(toSrgb(kNaN)));
}

// Where Glue, Print and Grain hand display values on inside a pass, the
// transfer to linear light and back is left out: the value handed on must be
// the round trip's, within the two transfers' rounding, over display values
// from below black to far above white.
TEST(FastMath, DisplayHandoffIsTheRoundTripThroughLinearLight) {
    std::vector<float> values = sweep(-0.5f, 4.0f, 9000);
    for (float c : sweep(4.0f, 1000.0f, 2000)) values.push_back(c);
    for (float c : {0.0f, -0.0f, 0.0031308f, 0.04045f, 1.0f, 1e-30f}) values.push_back(c);
    for (float c : values) {
        const float handed = displayHandoff({c, c, c}).r;
        expectClose(handed, toSrgb(toLin(c)), 1e-9f, 5e-7f, "handoff against the library's round trip", c);
        // The pass maths' powers lose about 1e-7 per power of two of the
        // linear value (expectPow), which far above white is c^2.4.
        const float powers = 2.4f * std::log2(std::max(c, 1.0f));
        expectClose(handed, toSrgb<FastMath>(toLin<FastMath>(c)), 1e-9f, 8e-7f + 1e-7f * powers,
                    "handoff against the pass maths' round trip", c);
        EXPECT_GE(handed, 0.0f) << c;
    }
    EXPECT_EQ(displayHandoff({kInf, kInf, kInf}).g, toSrgb(toLin(kInf)));
    EXPECT_TRUE(std::isnan(displayHandoff({kNaN, kNaN, kNaN}).b));
    // Only the sections that finish and begin in display values meet there.
    EXPECT_TRUE(meetInDisplay(Section::glue, Section::print));
    EXPECT_TRUE(meetInDisplay(Section::grain, Section::output));
    EXPECT_FALSE(meetInDisplay(Section::glue, Section::squash));
    EXPECT_FALSE(meetInDisplay(Section::squash, Section::print));
    EXPECT_FALSE(meetInDisplay(Section::print, Section::glue));  // Glue mixes in linear light too
}

TEST(FastMath, LogsAndExponentials) {
    for (float x : sweep(0.000001f, 40.0f, 8000)) expectClose(fm::log2Pos(x), std::log2(x), 2e-7f, 2e-7f, "log2", x);
    for (float x : {1e-30f, 1e-6f, 0.18f, 1.0f, 2.0f, 1e30f}) expectClose(fm::log2Pos(x), std::log2(x), 2e-7f, 2e-7f, "log2", x);
    for (float y : sweep(-125.0f, 127.0f, 8000)) expectClose(fm::exp2(y), std::exp2(y), 0.0f, 3e-7f, "exp2", y);
    // e^x goes through x log2(e), rounded once: about 1e-7 more per unit of |x|.
    for (float x : sweep(-80.0f, 80.0f, 8000)) {
        expectClose(fm::exp(x), std::exp(x), 0.0f, 2.5e-7f + 1e-7f * std::fabs(x), "exp", x);
    }
    // ln as log2 times ln 2: one rounding more than log2, over the range
    // Box-Muller takes it (2^-25 up to just below 1) and beyond.
    for (float x : sweep(0.00000003f, 1.0f, 8000)) expectClose(fm::logPos(x), std::log(x), 1e-7f, 3e-7f, "log", x);
    for (float x : {0x1p-25f, 1.0f - 0x1p-25f, 1.0f, 7.0f, 1e30f}) expectClose(fm::logPos(x), std::log(x), 1e-7f, 3e-7f, "log", x);
    EXPECT_EQ(fm::exp2(-200.0f), 0.0f);
    EXPECT_EQ(fm::exp2(200.0f), kInf);
    EXPECT_EQ(fm::log2Pos(kInf), kInf);
    EXPECT_TRUE(std::isnan(fm::exp2(kNaN)));
    EXPECT_TRUE(std::isnan(fm::log2Pos(kNaN)));
    // The grain's weights take a NaN luma through expMid; the exponent's
    // whole part must not be converted to an integer while NaN (the
    // sanitizer build checks float-to-integer conversions).
    EXPECT_TRUE(std::isnan(fm::expMid(kNaN)));
    EXPECT_TRUE(std::isnan(fm::exp2Mid(kNaN)));
    EXPECT_TRUE(std::isnan(fm::powMid(2.0f, kNaN)));
}

TEST(FastMath, TrigonometryAndTanh) {
    for (float x : sweep(-200.0f, 200.0f, 40000)) {
        expectClose(fm::sin(x), std::sin(x), 4e-7f, 0.0f, "sin", x);
        expectClose(fm::cos(x), std::cos(x), 4e-7f, 0.0f, "cos", x);
    }
    for (float a : sweep(-20.0f, 20.0f, 8000)) expectClose(fm::tanh(a), std::tanh(a), 2e-7f, 2e-7f, "tanh", a);
    for (float y : sweep(-2.0f, 2.0f, 160)) {
        for (float x : sweep(-2.0f, 2.0f, 160)) {
            if (x == 0.0f && y == 0.0f) continue;
            expectClose(fm::atan2(y, x), std::atan2(y, x), 1e-7f, 2e-6f, "atan2", y * 1000.0f + x);
        }
    }
    EXPECT_TRUE(std::isnan(fm::sin(kInf)));
    EXPECT_TRUE(std::isnan(fm::tanh(kNaN)));
}

// Colours in linear light: greys, primaries, deep shadows, highlights above 1.
std::vector<V3> colours() {
    std::vector<V3> c;
    const float levels[] = {0.0f, 0.0004f, 0.003f, 0.02f, 0.18f, 0.45f, 0.8f, 1.0f, 1.7f, 6.0f};
    for (float r : levels)
        for (float g : levels)
            for (float b : levels) c.push_back({r, g, b});
    return c;
}

void expectColour(V3 fast, V3 plain, float tol, const char* what, V3 in) {
    const float f[3] = {fast.r, fast.g, fast.b};
    const float p[3] = {plain.r, plain.g, plain.b};
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(std::isnan(f[i])) << what;
        EXPECT_LE(std::fabs(f[i] - p[i]), tol * std::max(1.0f, std::fabs(p[i])))
            << what << " channel " << i << " of (" << in.r << ", " << in.g << ", " << in.b << ")";
    }
}

TEST(FastMath, PerPixelFormulasMatchThePlainOnes) {
    Params p;  // every slider at its default
    Params q = p;  // and a look that leans on every curve
    q.punch = 1.3f;
    q.detail = 0.4f;
    q.link = 0.3f;
    q.sat = 1.4f;
    q.gravity = 0.8f;
    q.anchors = 5.0f;
    q.shAmt = 0.1f;
    q.hiAmt = 0.08f;
    q.bleed = 0.5f;
    q.vignette = 0.6f;
    q.grainRough = 0.8f;
    q.grainChroma = 0.6f;
    q.grainRide = 0.5f;
    const InputConsts in{nullptr, 1.0f, 1.3f};
    const PrintConsts pk = printConsts(1920, 1080);
    for (const Params* look : {&p, &q}) {
        const GlueConsts gk = glueConsts(*look);
        const float gritN = detail::gritNorm(2.5f * look->grainRough);
        int i = 0;
        for (const V3 c : colours()) {
            const float local = -3.0f + 0.01f * static_cast<float>(i % 700);
            const float u = 0.001f * static_cast<float>(i % 1000), v = 0.37f;
            ++i;
            expectColour(inputPixel<FastMath>(c, in), inputPixel(c, in), 1e-6f, "input", c);
            expectColour(squashPixel<FastMath>(c, local, *look), squashPixel(c, local, *look), 2e-6f, "squash", c);
            expectColour(gluePixel<FastMath>(c, *look, gk), gluePixel(c, *look, gk), 2e-6f, "glue", c);
            expectColour(printPixel<FastMath>(c, u, v, *look, pk), printPixel(c, u, v, *look, pk), 1e-6f, "print", c);
            float fa[4], pa[4];
            prepTexel<FastMath>(c, 0, 0.0f, fa);
            prepTexel(c, 0, 0.0f, pa);
            expectClose(fa[3], pa[3], 1e-6f, 1e-6f, "local level", c.g);
            const V3 d = toSrgb(c);
            const V3 g = {c.r * 3.0f - 1.0f, 1.5f - c.g, c.b - 0.5f};  // layer values
            expectColour(grainOffset<FastMath>(*look, g, 0.7f, gritN, d, d), grainOffset(*look, g, 0.7f, gritN, d, d),
                         1e-6f, "grain", c);
        }
    }
}

TEST(FastMath, BoxMullerNoiseMatchesTheLibraryFormula) {
    // Hash words at the ends of both uniforms (u1 = 2^-25 and just below 1,
    // u2 = 0 and just below 1, the quarter turns) and a spread between.
    std::vector<std::uint32_t> words = {0u, 0xffu, 0x100u, 0x40000000u, 0x80000000u, 0xc0000000u, 0xffffff00u, 0xffffffffu};
    for (std::uint32_t i = 0; i < 2000; ++i) words.push_back(pcg3d(i, 7u, 1u).x);
    for (const std::uint32_t a : words) {
        for (const std::uint32_t b : {words[(a >> 3) % words.size()], 0u, 0x40000000u, 0xffffffffu, a * 2654435761u}) {
            const float fast = boxMuller<FastMath>(a, b);
            const float plain = boxMuller(a, b);
            // ln near 1 is tiny and its relative error grows the root's by
            // half; the cosine adds up to 4e-7 of the radius.
            expectClose(fast, plain, 1e-6f, 1e-6f, "boxMuller", static_cast<float>(a));
        }
    }
    // The noise pass uses the same formula: noiseAt against the library form.
    for (std::uint32_t y = 0; y < 40; ++y)
        for (std::uint32_t x = 0; x < 40; ++x) {
            const V3 n = noiseAt(x, y, 3u);
            const U3 h1 = pcg3d(x, y, 3u);
            const U3 h2 = pcg3d(h1.x ^ 0x9E3779B9u, h1.y ^ 0x85EBCA6Bu, h1.z ^ 0xC2B2AE35u);
            expectClose(n.r, boxMuller(h1.x, h2.x), 1e-6f, 1e-6f, "noise r", static_cast<float>(x));
            expectClose(n.g, boxMuller(h1.y, h2.y), 1e-6f, 1e-6f, "noise g", static_cast<float>(x));
            expectClose(n.b, boxMuller(h1.z, h2.z), 1e-6f, 1e-6f, "noise b", static_cast<float>(x));
        }
}

// The blur as it was first written: 49 bilinear samples, weighted and
// divided by the weights' sum.
void plainBlur(const Buf& src, Buf& dst, bool horizontal, float sigma) {
    dst.reset(src.w, src.h);
    const float st = std::max(3.0f * sigma / 24.0f, 1.0f);
    float offset[49], weight[49], total = 0.0f;
    for (int t = 0; t < 49; ++t) {
        offset[t] = static_cast<float>(t - 24) * st;
        weight[t] = std::exp(-0.5f * offset[t] * offset[t] / (sigma * sigma));
        total += weight[t];
    }
    const float du = horizontal ? 1.0f / static_cast<float>(src.w) : 0.0f;
    const float dv = horizontal ? 0.0f : 1.0f / static_cast<float>(src.h);
    for (int y = 0; y < src.h; ++y) {
        const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(src.h);
        for (int x = 0; x < src.w; ++x) {
            const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(src.w);
            float sum[4] = {0, 0, 0, 0}, s[4];
            for (int t = 0; t < 49; ++t) {
                src.sample(u + offset[t] * du, v + offset[t] * dv, s);
                for (int c = 0; c < 4; ++c) sum[c] += weight[t] * s[c];
            }
            for (int c = 0; c < 4; ++c) dst.at(x, y)[c] = sum[c] / total;
        }
    }
}

TEST(FastMath, WholeTexelBlurMatchesTheBilinearTaps) {
    // Noise-like content at odd sizes; sigmas on whole steps and between.
    Buf src;
    src.reset(71, 37);
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x)
            for (int c = 0; c < 4; ++c)
                src.at(x, y)[c] = std::fmod(static_cast<float>(x * 37 + y * 91 + c * 13) * 0.618f, 1.0f) * (c == 3 ? 1.0f : 4.0f);
    for (const float sigma : {0.6f, 2.0f, 4.0f, 8.0f, 8.5f, 11.0f, 17.5f, 35.0f}) {
        for (const bool horizontal : {true, false}) {
            Buf fast, plain;
            blur(src, fast, horizontal, sigma);
            plainBlur(src, plain, horizontal, sigma);
            ASSERT_EQ(fast.px.size(), plain.px.size());
            float worst = 0.0f;
            for (std::size_t i = 0; i < fast.px.size(); ++i) {
                ASSERT_FALSE(std::isnan(fast.px[i]));
                worst = std::max(worst, std::fabs(fast.px[i] - plain.px[i]));
            }
            EXPECT_LE(worst, 1e-5f) << "sigma " << sigma << (horizontal ? " across" : " down");
        }
    }
}

}  // namespace
}  // namespace bwk

// LibBits (kept for views that must give the library's values; the
// grain-only view now takes FastMath) must be the library's values to the
// bit: tanh for every float, exp for |x| < 32. A sweep over the bit
// patterns (every float was checked once, in vector and plain builds), and
// densely where the view uses them.
TEST(FastMath, LibBitsAreTheLibrarysBits) {
    auto same = [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (a != a && b != b);
    };
    int bad = 0;
    for (std::uint64_t i = 0; i < (std::uint64_t{1} << 32); i += 4099) {
        const float x = std::bit_cast<float>(static_cast<std::uint32_t>(i));
        if (!same(bwk::LibBits::tanh(x), std::tanh(x))) ++bad;
        if (std::fabs(x) < 32.0f && !same(bwk::LibBits::exp(x), std::exp(x))) ++bad;
        EXPECT_LT(bad, 5) << "first differences near " << x;
        if (bad >= 5) return;
    }
    // The exponents of the grain response run over [-10.6, 0], its tanh over
    // a few units either side of 0.
    for (float x = -12.0f; x <= 12.0f; x += 1.0f / 4096.0f) {
        EXPECT_TRUE(same(bwk::LibBits::exp(x), std::exp(x))) << x;
        EXPECT_TRUE(same(bwk::LibBits::tanh(x), std::tanh(x))) << x;
    }
    const float inf = std::numeric_limits<float>::infinity();
    for (float x : {0.0f, -0.0f, 1e-40f, -1e-40f, 21.99f, 22.0f, -22.0f, 88.7f, -103.9f, inf, -inf}) {
        EXPECT_TRUE(same(bwk::LibBits::tanh(x), std::tanh(x))) << x;
    }
}

namespace bwk {
namespace {

// The bound every approximation of the pixel passes keeps against the same
// function worked out in double precision: 2e-6 of the value, or 1e-7
// where the value is near zero. Each row: the function, its double form,
// and the inputs the passes give it (a dense sweep, spaced evenly in the
// exponent where the range spans many powers of two, plus its edges).
constexpr double kBoundRel = 2e-6;
constexpr double kBoundAbs = 1e-7;

struct Worst {
    double rel = 0.0, abs = 0.0;  // largest relative error, and largest absolute error where that fails
    float at = 0.0f;
};

template <class Fast, class Exact>
Worst expectWithinBound(const char* what, const std::vector<float>& xs, Fast fast, Exact exact) {
    Worst w;
    int bad = 0;
    for (const float x : xs) {
        const double want = exact(static_cast<double>(x));
        const double got = fast(x);
        if (std::isnan(want) || std::isinf(want)) {
            EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want) << what << "(" << x << ") " << got;
            continue;
        }
        const double err = std::fabs(got - want);
        const double rel = err / std::max(std::fabs(want), 1e-300);
        if (rel > w.rel && err > kBoundAbs) w = {rel, err, x};
        const bool ok = err <= kBoundAbs || rel <= kBoundRel;
        if (!ok && ++bad <= 5) ADD_FAILURE() << what << "(" << x << ") = " << got << ", double " << want << ", relative " << rel;
    }
    std::printf("%-28s largest error %.3g relative (beyond 1e-7 absolute) at %g\n", what, w.rel, w.at);
    return w;
}

// n values spaced evenly in log2 from lo to hi (both positive).
std::vector<float> logSweep(float lo, float hi, int n) {
    std::vector<float> v;
    const double a = std::log2(lo), b = std::log2(hi);
    for (int i = 0; i <= n; ++i) v.push_back(static_cast<float>(std::exp2(a + (b - a) * i / n)));
    return v;
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

const float kSubnormals[] = {std::bit_cast<float>(0x00000001u), std::bit_cast<float>(0x00400000u),
                             std::bit_cast<float>(0x007fffffu)};

TEST(FastMathBound, DisplayEncodingAndDecoding) {
    // The display encoding takes linear light from below black to far above
    // the brightest value the working image holds (65504), and beyond.
    std::vector<float> lin = join({sweep(-0.5f, 2.0f, 200000), logSweep(1e-30f, 3e38f, 200000)});
    for (float c : {0.0f, -0.0f, 0.0031308f, std::nextafter(0.0031308f, 0.0f), 1.0f, 65504.0f,
                    std::numeric_limits<float>::max(), kInf, kNaN})
        lin.push_back(c);
    lin.insert(lin.end(), std::begin(kSubnormals), std::end(kSubnormals));
    expectWithinBound("toSrgb", lin, [](float c) { return toSrgb<FastMath>(c); }, [](double c) {
        const double x = std::max(c, 0.0);
        return x < 0.0031308f ? x * 12.92f : 1.055f * std::pow(x, static_cast<double>(kSrgbEncodePower)) - 0.055f;
    });
    // The decoding takes display values; up to 128 its results stay within
    // the float range the passes hold (the input holds them at 65504).
    std::vector<float> disp = join({sweep(-0.5f, 2.0f, 200000), logSweep(1e-30f, 128.0f, 100000)});
    for (float c : {0.0f, -0.0f, 0.04045f, std::nextafter(0.04045f, 0.0f), 1.0f, 107.0f, 128.0f, kInf, kNaN})
        disp.push_back(c);
    disp.insert(disp.end(), std::begin(kSubnormals), std::end(kSubnormals));
    expectWithinBound("toLin", disp, [](float c) { return toLin<FastMath>(c); }, [](double c) {
        const double x = std::max(c, 0.0);
        return x < 0.04045f ? x / 12.92f
                            : std::pow((x + 0.055f) / 1.055f, static_cast<double>(kSrgbDecodePower));
    });
}

TEST(FastMathBound, PowersLogsAndExponentials) {
    // Powers at the transfer curves' exponents over every positive float.
    std::vector<float> pos = logSweep(std::bit_cast<float>(0x00000001u), 3.4e38f, 400000);
    for (float x : {1.0f, std::numeric_limits<float>::max(), kInf, kNaN, 0.0f}) pos.push_back(x);
    pos.insert(pos.end(), std::begin(kSubnormals), std::end(kSubnormals));
    expectWithinBound("pow(x, 1 / 2.4)", pos, [](float x) { return fm::powMid(x, kSrgbEncodePower); },
                      [](double x) { return std::pow(x, static_cast<double>(kSrgbEncodePower)); });
    std::vector<float> above = logSweep(fm::kPowAboveMinBase, 1e15f, 200000);
    for (float x : {1.0f, kInf, kNaN}) above.push_back(x);
    expectWithinBound("pow(x, 2.4)", above, [](float x) { return fm::powAbove(x, kSrgbDecodePower); },
                      [](double x) { return std::pow(x, static_cast<double>(kSrgbDecodePower)); });
    // log2 and ln: Squash's levels from 1e-6 / 0.18 up, Box-Muller's from 2^-25 to 1.
    std::vector<float> logs = join({logSweep(1e-30f, 1e30f, 200000), sweep(0.5f, 2.0f, 200000)});
    for (float x : {1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f), 0x1p-25f, 1e-6f / 0.18f, kInf, kNaN})
        logs.push_back(x);
    expectWithinBound("log2", logs, [](float x) { return fm::log2Pos(x); }, [](double x) { return std::log2(x); });
    expectWithinBound("ln", logs, [](float x) { return fm::logPos(x); }, [](double x) { return std::log(x); });
    // 2^y over its whole range (Squash's gains), e^x for x <= 0 (Squash's
    // soft shoulder, the grain response) and a little above.
    std::vector<float> ys = sweep(-126.0f, 127.0f, 400000);
    for (float y : {0.0f, -0.0f, 1.0f, -126.0f, 127.0f, 128.0f, -130.0f, kInf, -kInf, kNaN}) ys.push_back(y);
    ys.insert(ys.end(), std::begin(kSubnormals), std::end(kSubnormals));
    expectWithinBound("exp2", ys, [](float y) { return fm::exp2(y); }, [](double y) {
        return y < -126.0 ? 0.0 : (y >= 128.0 ? static_cast<double>(kInf) : std::exp2(y));
    });
    std::vector<float> xs = join({sweep(-120.0f, 2.0f, 400000), sweep(-1.0f, 1.0f, 100000)});
    for (float x : {0.0f, -0.0f, -87.0f, -120.0f, -kInf, kNaN}) xs.push_back(x);
    xs.insert(xs.end(), std::begin(kSubnormals), std::end(kSubnormals));
    expectWithinBound("exp", xs, [](float x) { return fm::exp(x); }, [](double x) {
        return x * 1.44269504 < -126.0 ? 0.0 : std::exp(x);
    });
}

TEST(FastMathBound, TanhAndTrigonometry) {
    // tanh of the grit: the gain (up to 2.5) times unit-variance noise.
    std::vector<float> ts = join({sweep(-30.0f, 30.0f, 400000), sweep(-0.5f, 0.5f, 100000), logSweep(1e-30f, 1.0f, 20000)});
    for (float a : {0.0f, -0.0f, 9.0f, -9.0f, 1e-40f, kInf, -kInf, kNaN}) ts.push_back(a);
    expectWithinBound("tanh", ts, [](float a) { return fm::tanh(a); }, [](double a) { return std::tanh(a); });
    // Glue's hue turns (up to six anchors around the circle), Box-Muller's angle.
    std::vector<float> angles = join({sweep(-200.0f, 200.0f, 400000), sweep(0.0f, 6.2831855f, 100000)});
    for (float x : {0.0f, -0.0f, 1.5707964f, 3.1415927f, 6.2831855f, 1e-30f}) angles.push_back(x);
    angles.insert(angles.end(), std::begin(kSubnormals), std::end(kSubnormals));
    expectWithinBound("sin", angles, [](float x) { return fm::sin(x); }, [](double x) { return std::sin(x); });
    expectWithinBound("cos", angles, [](float x) { return fm::cos(x); }, [](double x) { return std::cos(x); });
    // atan2 of chroma pairs, each part from -2 to 2, across the quadrants and
    // along the axes.
    std::vector<std::pair<float, float>> pairs;
    for (float y : sweep(-2.0f, 2.0f, 600))
        for (float x : sweep(-2.0f, 2.0f, 600)) pairs.push_back({y, x});
    for (float t : {0.0f, 1e-5f, -1e-5f, 1.0f, -1.0f, kSubnormals[0]}) {
        pairs.push_back({t, 1.0f});
        pairs.push_back({1.0f, t});
        pairs.push_back({t, -1.0f});
        pairs.push_back({-1.0f, t});
    }
    std::vector<float> index;
    for (std::size_t i = 0; i < pairs.size(); ++i) index.push_back(static_cast<float>(i));
    expectWithinBound(
        "atan2", index,
        [&](float i) { const auto& q = pairs[static_cast<std::size_t>(i)]; return fm::atan2(q.first, q.second); },
        [&](double i) {
            const auto& q = pairs[static_cast<std::size_t>(i)];
            return std::atan2(static_cast<double>(q.first), static_cast<double>(q.second));
        });
}

}  // namespace
}  // namespace bwk

namespace bwk {
namespace {

// expMid leaves out exp's range ends, which its inputs cannot reach: it must
// give exp's bits from kExpMidMin to 88, and a NaN for a NaN; tanh takes
// exp2's middle the same way (its bound is held in FastMathBound).
TEST(FastMath, ExpMidIsExpBitForBit) {
    for (float x = fm::kExpMidMin; x <= 88.0f; x += 1.0f / 512.0f)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(fm::expMid(x)), std::bit_cast<std::uint32_t>(fm::exp(x))) << x;
    for (float x : {0.0f, -0.0f, fm::kExpMidMin, 88.0f, -10.6f, 1e-30f})
        EXPECT_EQ(std::bit_cast<std::uint32_t>(fm::expMid(x)), std::bit_cast<std::uint32_t>(fm::exp(x))) << x;
    EXPECT_TRUE(std::isnan(fm::expMid(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
}  // namespace bwk
