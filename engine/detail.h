// Per-frame helpers shared by the software and GPU renderers.
#pragma once

#include <cstdint>

#include "engine/look.h"

namespace bwk::detail {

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
