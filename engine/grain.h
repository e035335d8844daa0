// Film grain of the software renderer: the noise hash, the noise and grain
// blur passes, and the per-pixel grain formula.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/buf.h"
#include "engine/detail.h"
#include "engine/look.h"

namespace bwk {

struct U3 {
    std::uint32_t x = 0, y = 0, z = 0;
};

// Integer hash of three words; the GPU kernel text carries its twin.
U3 pcg3d(std::uint32_t x, std::uint32_t y, std::uint32_t z);

// Box-Muller from two hash words: u1 in (0, 1) from the top 24 bits of a
// plus half a step, u2 in [0, 1) from those of b; sqrt(-2 ln u1) cos(2 pi u2).
template <class M = LibMath>
float boxMuller(std::uint32_t a, std::uint32_t b);

// Unit Gaussian noise of the pixel in column x, row y for a seed: three
// independent values (R, G, B). Depends on nothing else. Box-Muller with
// FastMath, as the noise pass computes it.
V3 noiseAt(std::uint32_t x, std::uint32_t y, std::uint32_t seed);

// Overwrites every pixel of the already sized buffer with (noiseAt, 1).
void noiseInto(Buf& buf, unsigned int seed);
// The same for row y of w pixels, written to row.
void noiseRow(float* row, int w, int y, unsigned int seed);

// One direction of the grain blur: whole-pixel taps out to reach (at most kGrainReach),
// one Gaussian per channel (sigma points at three floats, R G B), edge pixels
// repeated. dst takes src's size; alpha becomes 1.
void grainBlur(const Buf& src, Buf& dst, bool horizontal, const float* sigma, float reach);

// The same blur a row at a time: the three tables worked out once.
struct GrainTaps {
    float wt[3][detail::kGrainTaps];
    float total[3];
    int first = detail::kGrainTaps, last = -1;  // taps within the reach

    // Room for a row of w pixels with the reach on each side, and where the row goes.
    static std::size_t padTexels(int w) { return static_cast<std::size_t>(w) + 2 * detail::kGrainReach; }
    static float* rowIn(float* pad) { return pad + detail::kGrainReach * 4; }
};
GrainTaps grainTaps(const float* sigma, float reach);
// Blurs along itself the row of w pixels the caller wrote at rowIn(pad), into d.
void grainAcross(const GrainTaps& g, float* pad, int w, float* d);
// Row y of src blurred down the columns, into d.
void grainDown(const GrainTaps& g, const Buf& src, int y, float* d);

// How strongly grain shows at display luminance Y (0..1), from the Shadows,
// Mids and Highlights weights.
template <class M = LibMath>
float grainResponse(const Params& p, float Y);

// The grain offset of one pixel in display values. g: the pixel's three
// layer values, already normalised to unit variance; clump: the clumping
// field under the pixel times its normalisation; gritN: gritNorm(2.5 * Grit),
// read only when Grit is above 0; d: the pixel's display colour; base: the
// value the grain rides on.
template <class M = LibMath>
V3 grainOffset(const Params& p, V3 g, float clump, float gritN, V3 d, V3 base);
// grainOffset in its two steps: the grain of unit amplitude (the layers
// softened, mixed and clumped), which depends on the noise alone, and its
// amplitude at the pixel's display colour d riding on base. A pass that
// shows the same grain twice (the Grain section and the grain-only view)
// works the first step out once; the values are grainOffset's.
template <class M = LibMath>
V3 grainUnit(const Params& p, V3 g, float clump, float gritN);
template <class M = LibMath>
V3 grainApply(const Params& p, V3 unit, V3 d, V3 base);

// The grain offset from the pixel's grain-field texel f and the clumping
// field sampled under it, each brought to unit variance by its normalisation
// (gNorm: three floats; clumpNorm), with the maths M and the grit
// normalisation gritN (gritNorm(2.5 * Grit), read only when Grit is above 0).
template <class M = LibMath>
V3 grainAt(const Params& p, const float* gNorm, float clumpNorm, const float* f, float clump, V3 d, V3 base,
           float gritN);
// grainAt's first step (grainUnit) from the same texel and clumping sample.
template <class M = LibMath>
V3 grainUnitAt(const Params& p, const float* gNorm, float clumpNorm, const float* f, float clump, float gritN);

// ---- definitions ----

template <class M>
[[gnu::always_inline]] inline float boxMuller(std::uint32_t a, std::uint32_t b) {
    constexpr float kStep = 1.0f / 16777216.0f;
    const float u1 = (static_cast<float>(a >> 8) + 0.5f) * kStep;
    const float u2 = static_cast<float>(b >> 8) * kStep;
    return std::sqrt(-2.0f * M::log(u1)) * M::cos(6.2831855f * u2);
}

template <class M>
[[gnu::always_inline]] inline float grainResponse(const Params& p, float Y) {
    // Y within [0, 1] (or NaN): the exponents stay within [-10.6, 0].
    const float s = Y - 0.08f, m = Y - 0.5f, hi = Y - 0.92f;
    const float wS = M::expMid((s * s) * (-1.0f / 0.08f));
    const float wM = M::expMid((m * m) * (-1.0f / 0.08f));
    const float wH = M::expMid((hi * hi) * (-1.0f / 0.08f));
    return (wS * p.grainSh + wM * p.grainMid + wH * p.grainHi) / std::max(wS + wM + wH, 0.0001f);
}

template <class M>
[[gnu::always_inline]] inline V3 grainUnit(const Params& p, V3 g, float clump, float gritN) {
    float n[3] = {g.r, g.g, g.b};
    // Grit: tanh softens the large values, gritN restores unit variance.
    // Worked out whatever the grit and then chosen, and written out for the
    // three layers: a branch, or a loop too long to unroll, around a long
    // tanh keeps a row of pixels from vectorising.
    const float k = detail::kGritGain * p.grainRough;
    auto soften = [k, gritN](float v) __attribute__((always_inline)) {
        return fm::pick(k > 0.0f, M::tanh(k * v) * (gritN / k), v);
    };
    n[0] = soften(n[0]);
    n[1] = soften(n[1]);
    n[2] = soften(n[2]);
    // Monochrome grain is the layers' sum brought back to unit variance;
    // Color in grain blends each layer's own grain back in.
    const float mono = (n[0] + n[1] + n[2]) * 0.57735f;
    const float gain[3] = {p.grainR, p.grainG, p.grainB};
    for (int c = 0; c < 3; ++c) n[c] = (mono + (n[c] - mono) * p.grainChroma) * gain[c];

    // Clumping gathers the grain into patches.
    const float s = std::clamp(clump, -2.0f, 2.0f);
    const float q = std::max(0.0f, 1.0f + p.grainClump * 0.8f * s);
    return {n[0] * q, n[1] * q, n[2] * q};
}

template <class M>
[[gnu::always_inline]] inline V3 grainApply(const Params& p, V3 unit, V3 d, V3 base) {
    // Held to [0, 1] as std::clamp holds it (a NaN stays), by mask: with
    // branches the compiler works the ends out apart and the row's lookups
    // in grainResponse become conditional.
    const float Yd = 0.2126f * d.r + 0.7152f * d.g + 0.0722f * d.b;
    const float Y = fm::pick(Yd < 0.0f, 0.0f, fm::pick(1.0f < Yd, 1.0f, Yd));
    // The grain-only view never shows less than a faint grain.
    const float amount = std::max(p.grain, p.grainSolo ? 0.04f : 0.0f);
    const float amp = grainResponse<M>(p, Y) * amount * 0.45f * p.grainMix;

    // Riding the image: at 1 the grain scales with twice the base value.
    const float u[3] = {unit.r, unit.g, unit.b};
    const float b[3] = {base.r, base.g, base.b};
    float out[3];
    for (int c = 0; c < 3; ++c) {
        const float gg = u[c] * amp;
        out[c] = gg + p.grainRide * (2.0f * std::max(b[c], 0.0f) * gg - gg);
    }
    return {out[0], out[1], out[2]};
}

template <class M>
[[gnu::always_inline]] inline V3 grainOffset(const Params& p, V3 g, float clump, float gritN, V3 d, V3 base) {
    return grainApply<M>(p, grainUnit<M>(p, g, clump, gritN), d, base);
}

template <class M>
[[gnu::always_inline]] inline V3 grainUnitAt(const Params& p, const float* gNorm, float clumpNorm, const float* f,
                                             float clump, float gritN) {
    const V3 g{f[0] * gNorm[0], f[1] * gNorm[1], f[2] * gNorm[2]};
    return grainUnit<M>(p, g, clump * clumpNorm, gritN);
}

template <class M>
[[gnu::always_inline]] inline V3 grainAt(const Params& p, const float* gNorm, float clumpNorm, const float* f,
                                         float clump, V3 d, V3 base, float gritN) {
    return grainApply<M>(p, grainUnitAt<M>(p, gNorm, clumpNorm, f, clump, gritN), d, base);
}

}  // namespace bwk
