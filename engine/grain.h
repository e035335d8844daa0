// Film grain of the software renderer: the noise hash, the noise and grain
// blur passes, and the per-pixel grain formula.
#pragma once

#include <cstdint>

#include "engine/buf.h"
#include "engine/look.h"

namespace bwk {

struct U3 {
    std::uint32_t x = 0, y = 0, z = 0;
};

// Integer hash of three words; the GPU kernel text carries its twin.
U3 pcg3d(std::uint32_t x, std::uint32_t y, std::uint32_t z);

// Unit Gaussian noise of the pixel in column x, row y for a seed: three
// independent values (R, G, B). Depends on nothing else.
V3 noiseAt(std::uint32_t x, std::uint32_t y, std::uint32_t seed);

// Overwrites every pixel of the already sized buffer with (noiseAt, 1).
void noiseInto(Buf& buf, unsigned int seed);

// One direction of the grain blur: whole-pixel taps out to reach (at most 16),
// one Gaussian per channel (sigma points at three floats, R G B), edge pixels
// repeated. dst takes src's size; alpha becomes 1.
void grainBlur(const Buf& src, Buf& dst, bool horizontal, const float* sigma, float reach);

// How strongly grain shows at display luminance Y (0..1), from the Shadows,
// Mids and Highlights weights.
float grainResponse(const Params& p, float Y);

// The grain offset of one pixel in display values. g: the pixel's three
// layer values, already normalised to unit variance; clump: the clumping
// field under the pixel times its normalisation; gritN: gritNorm(2.5 * Grit),
// read only when Grit is above 0; d: the pixel's display colour; base: the
// value the grain rides on.
V3 grainOffset(const Params& p, V3 g, float clump, float gritN, V3 d, V3 base);

}  // namespace bwk
