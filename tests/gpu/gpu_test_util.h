// Helpers for the GPU renderer's tests: a GPU state on its own software
// device, small frames, and comparisons.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/image.h"
#include "gpu/gpu.h"
#include "gpu/soft_device.h"

namespace bwk::test {

struct SoftGpu {
    std::shared_ptr<mtl::SoftwareDevice> device = std::make_shared<mtl::SoftwareDevice>();
    Gpu g;
    SoftGpu() { initGpu(g, device, kernelSource()); }
};

// A smooth colour ramp with a few bright spots, display values, alpha 1.
inline Image rampImage(int w, int h) {
    Image img;
    img.w = w;
    img.h = h;
    img.px.resize(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float* p = img.px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            const float u = (x + 0.5f) / static_cast<float>(w);
            const float v = (y + 0.5f) / static_cast<float>(h);
            p[0] = u;
            p[1] = 0.5f + 0.4f * std::sin(6.0f * u + 3.0f * v);
            p[2] = v * v;
            p[3] = 1.0f;
            if ((x * 7 + y * 3) % 23 == 0) p[0] = p[1] = p[2] = 1.0f;
        }
    }
    return img;
}

inline float maxAbsDiff(const Image& a, const Image& b) {
    float m = 0.0f;
    for (std::size_t i = 0; i < a.px.size(); ++i) m = std::max(m, std::fabs(a.px[i] - b.px[i]));
    return m;
}

}  // namespace bwk::test
