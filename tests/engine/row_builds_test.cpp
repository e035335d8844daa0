// The row loop is built for AVX-512, AVX2 and the baseline, and the machine
// picks one when the program loads, so a frame must come out the same on
// every machine. This file is compiled with the pixel passes' options and
// runs the per-pixel formulas as vector rows for each instruction set the
// processor has, comparing them bit for bit with the baseline build. A
// build that let the compiler fuse multiplies and adds (AVX-512 and the
// fused-multiply-add extension bring such instructions) fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/buf.h"
#include "engine/fastmath.h"
#include "engine/grain.h"
#include "engine/look.h"
#include "engine/sections.h"

namespace bwk {
namespace {

struct Pixel {
    V3 lin;
    float local;  // log2 of the local level, for Squash
    float u, v;
};

// Every formula of the colour sections on one pixel, one result a section.
struct Result {
    float v[21];
};

[[gnu::always_inline]] inline Result formulas(const Pixel& px, const Params& p, const GlueConsts& gk,
                                              const PrintConsts& pk) {
    const V3 sq = squashPixel<FastMath>(px.lin, px.local, p);
    const V3 gl = gluePixel<FastMath>(px.lin, p, gk);
    const V3 pr = printPixel<FastMath>(px.lin, px.u, px.v, p, pk);
    const V3 d = toSrgb<FastMath>(px.lin);
    const V3 l = toLin<FastMath>(d);
    // Glue's kernel for the mix at 1, and the grain offset (its tanh, its
    // response's exponentials) with the layer values taken from the colour.
    const V3 full = glueDisplay<FastMath, true>(px.lin, p, gk);
    const V3 layers = {px.lin.r * 3.0f - 1.5f, 1.0f - px.lin.g * 2.0f, px.lin.b - 0.3f};
    const V3 gr = grainOffset<FastMath>(p, layers, px.local * 0.2f, 1.3f, d, d);
    return {{sq.r, sq.g, sq.b, gl.r, gl.g, gl.b, pr.r, pr.g, pr.b, d.r, d.g, d.b, l.r, l.g, l.b,
             full.r, full.g, full.b, gr.r, gr.g, gr.b}};
}

// The same row three times over, each build with its own instruction set.
#define BWK_ROW(name, attr)                                                                              \
    attr void name(const std::vector<Pixel>& in, std::vector<Result>& out, const Params& p,              \
                   const GlueConsts& gk, const PrintConsts& pk) {                                        \
        const Pixel* __restrict s = in.data();                                                           \
        Result* __restrict o = out.data();                                                               \
        const int n = static_cast<int>(in.size());                                                       \
        _Pragma("omp simd") for (int x = 0; x < n; ++x) o[x] = formulas(s[x], p, gk, pk);                \
    }
BWK_ROW(rowBaseline, )
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
BWK_ROW(rowAvx2, __attribute__((target("avx2"))))
BWK_ROW(rowAvx512, __attribute__((target("avx512f"))))
#endif

std::vector<Pixel> table() {
    // Colours from deep shadow to far above white, negatives included, each
    // with a local level near and far from its own, across the frame.
    std::vector<Pixel> t;
    std::uint32_t h = 12345;
    auto next = [&h]() {
        h = h * 1664525u + 1013904223u;
        return static_cast<float>(h >> 8) / 16777216.0f;
    };
    for (int i = 0; i < 4099; ++i) {
        const float scale = i % 7 == 0 ? 8.0f : 1.2f;
        const V3 lin{next() * scale - 0.05f, next() * scale, next() * scale * 0.5f};
        t.push_back({lin, next() * 12.0f - 9.0f, next(), next()});
    }
    return t;
}

void expectSameBits(const std::vector<Result>& got, const std::vector<Result>& want, const char* build) {
    for (std::size_t i = 0; i < want.size(); ++i) {
        for (int k = 0; k < 21; ++k) {
            std::uint32_t a, b;
            std::memcpy(&a, &got[i].v[k], 4);
            std::memcpy(&b, &want[i].v[k], 4);
            ASSERT_EQ(a, b) << build << ": pixel " << i << " value " << k << ": " << got[i].v[k] << " vs "
                            << want[i].v[k];
        }
    }
}

TEST(RowBuilds, EveryInstructionSetGivesTheBaselineBits) {
    Params p;
    p.detail = 0.4f;  // Squash's own channels and its link both matter
    p.link = 0.5f;
    p.gravity = 0.8f;
    p.vignette = 0.6f;
    const GlueConsts gk = glueConsts(p);
    const PrintConsts pk = printConsts(1920, 1080);
    const std::vector<Pixel> in = table();
    std::vector<Result> want(in.size()), got(in.size());
    rowBaseline(in, want, p, gk, pk);
    int compared = 0;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    if (__builtin_cpu_supports("avx2")) {
        rowAvx2(in, got, p, gk, pk);
        expectSameBits(got, want, "AVX2");
        ++compared;
    }
    if (__builtin_cpu_supports("avx512f")) {
        rowAvx512(in, got, p, gk, pk);
        expectSameBits(got, want, "AVX-512");
        ++compared;
    }
#endif
    if (compared == 0) GTEST_SKIP() << "this processor has only the baseline build";
}


// ------------------------------------------------------------- LUT lookup

// The LUT lookup as the passes run it, a row of gathered lookups with
// 32-bit indices, for each instruction set: the bits of the scalar lookup.
#define BWK_LUT_ROW(name, attr)                                                                          \
    attr void name(const LutGrid& g, const std::vector<V3>& in, std::vector<V3>& out) {                 \
        const V3* __restrict s = in.data();                                                              \
        V3* __restrict o = out.data();                                                                   \
        const int n = static_cast<int>(in.size());                                                       \
        _Pragma("omp simd") for (int x = 0; x < n; ++x) o[x] = lutSample<std::int32_t>(g, s[x]);         \
    }
BWK_LUT_ROW(lutRowBaseline, )
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
BWK_LUT_ROW(lutRowAvx2, __attribute__((target("avx2"))))
BWK_LUT_ROW(lutRowAvx512, __attribute__((target("avx512f"))))
#endif

Lut scrambledCube(int n, V3 lo, V3 hi) {
    Lut lut;
    lut.size = n;
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r)
                lut.data.insert(lut.data.end(), {static_cast<float>(r * 3 + g * 5 + b * 7) * 0.013f,
                                                 static_cast<float>(r * r + 2 * g) * 0.021f - 0.1f,
                                                 static_cast<float>(b * b - r + g) * 0.017f});
    lut.domainMin[0] = lo.r, lut.domainMin[1] = lo.g, lut.domainMin[2] = lo.b;
    lut.domainMax[0] = hi.r, lut.domainMax[1] = hi.g, lut.domainMax[2] = hi.b;
    return lut;
}

TEST(RowBuilds, GatheredLutLookupsGiveTheScalarLookupsBits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Inside, on and beyond the domain's edges, grid points, NaN and infinities.
    std::vector<V3> in = {{0, 0, 0},        {1, 1, 1},          {-0.5f, 2.0f, 0.5f}, {nan, 0.3f, 0.7f},
                          {0.2f, nan, nan}, {inf, -inf, 0.25f}, {0.5f, 0.5f, 0.5f},  {1.0f, 0.0f, 0.999999f},
                          {-0.0f, 1e-30f, 65504.0f}};
    std::uint32_t h = 777;
    for (int i = 0; i < 3000; ++i) {
        auto next = [&h]() {
            h = h * 1664525u + 1013904223u;
            return static_cast<float>(h >> 8) / 16777216.0f * 1.4f - 0.2f;
        };
        in.push_back({next(), next(), next()});
    }
    struct Case {
        int n;
        V3 lo, hi;
    };
    for (const Case c : {Case{2, {0, 0, 0}, {1, 1, 1}}, Case{33, {0, 0, 0}, {1, 1, 1}},
                         Case{65, {0, 0, 0}, {1, 1, 1}}, Case{17, {-0.25f, 0.1f, 0}, {1.5f, 0.9f, 4}}}) {
        const Lut lut = scrambledCube(c.n, c.lo, c.hi);
        const LutGrid g = lutGrid(lut);
        ASSERT_TRUE(lutIntIndex(g));
        std::vector<V3> want(in.size()), got(in.size());
        for (std::size_t i = 0; i < in.size(); ++i) want[i] = lutLookup(lut, in[i]);
        auto same = [&](const char* build) {
            for (std::size_t i = 0; i < in.size(); ++i) {
                const float a[3] = {got[i].r, got[i].g, got[i].b}, b[3] = {want[i].r, want[i].g, want[i].b};
                ASSERT_EQ(std::memcmp(a, b, sizeof a), 0)
                    << build << ", " << c.n << " points: input " << i << " (" << in[i].r << ", " << in[i].g << ", "
                    << in[i].b << "): " << a[0] << " " << a[1] << " " << a[2] << " vs " << b[0] << " " << b[1] << " "
                    << b[2];
            }
        };
        lutRowBaseline(g, in, got);
        same("baseline");
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
        if (__builtin_cpu_supports("avx2")) {
            lutRowAvx2(g, in, got);
            same("AVX2");
        }
        if (__builtin_cpu_supports("avx512f")) {
            lutRowAvx512(g, in, got);
            same("AVX-512");
        }
#endif
    }
}

}  // namespace
}  // namespace bwk
