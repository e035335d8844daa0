// Per-frame helpers shared by the software and GPU renderers.
#pragma once

#include <cstdint>

#include "engine/look.h"

namespace bwk::detail {

// Sizes and distances are given for a frame this many pixels wide and follow
// the frame's width.
inline constexpr float kReferenceWidth = 1920.0f;

// The blur chains and the clumping field run at a quarter of the frame's size
// (rounded up, at least one texel).
constexpr std::int32_t quarterSize(std::int32_t n) {
    const std::int64_t q = (static_cast<std::int64_t>(n) + 3) / 4;
    return static_cast<std::int32_t>(q < 1 ? 1 : q);
}
// A distance in frame pixels as one in quarter-size texels.
inline constexpr float kQuarter = 0.25f;

// Grit: the grain's roughness slider scaled to the gain of its hard noise.
inline constexpr float kGritGain = 2.5f;
// The clumping noise is the grain noise of a frame this many frames later.
inline constexpr std::uint32_t kClumpSeedOffset = 7919u;
// The grain blur's taps reach at most this far; its tables hold every tap
// from -kGrainReach to kGrainReach.
inline constexpr int kGrainReach = 16;
inline constexpr int kGrainTaps = 2 * kGrainReach + 1;
// The colour of Scatter's halation glow (red, green, blue).
inline constexpr float kHalationTint[3] = {1.0f, 0.3f, 0.07f};

// Six jitter offsets (red x, red y, green x, green y, blue x, blue y), in
// pixels of a 1920-wide frame; zero when Offset is off or jitter <= 0.
void jitter(const Params& p, double time, float* out);

// Unit chroma direction (Cb, Cr) of a hue in degrees.
void hueToDir(float hue, float* out);

// Grain geometry of one frame; thirteen floats in this order.
struct GrainSetup {
    float sigmaX[3];
    float sigmaY[3];
    float reachX;
    float reachY;
    float norm[3];
    float clumpSigma;
    float clumpNorm;
};
static_assert(sizeof(GrainSetup) == 13 * sizeof(float));

float kernelPower(float sigma, float reach);
float gritNorm(float k);
GrainSetup grainSetup(const Params& p, int width, int height);
std::uint32_t grainFrame(const Params& p, double time);

}  // namespace bwk::detail
