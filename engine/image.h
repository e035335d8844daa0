// Frames and LUTs exchanged between the host adapter and both renderers.
#pragma once

#include <cstdint>
#include <vector>

namespace bwk {

// RGBA floats, row-major, row 0 at the bottom of the picture, display-referred.
struct Image {
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::vector<float> px;  // w * h * 4
};

// A parsed LUT, always a 3D grid. size < 2 means no usable LUT.
// Triple (r, g, b) starts at 3 * ((b * size + g) * size + r): red runs fastest.
struct Lut {
    std::int32_t size = 0;
    std::vector<float> data;  // 3 * size^3
    float domainMin[3] = {0.0f, 0.0f, 0.0f};
    float domainMax[3] = {1.0f, 1.0f, 1.0f};
};

inline bool usable(const Lut* lut) { return lut != nullptr && lut->size >= 2; }

// Replaces every non-finite value (alpha included) by +0 and returns how many.
int scrub(Image& img);

}  // namespace bwk
