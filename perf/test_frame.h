#pragma once
// The benchmarks' source frame: smooth gradients with a grid of white blocks
// for the glows to catch.

#include <cmath>
#include <cstddef>

#include "engine/image.h"

namespace bwk::bench {

inline Image testFrame(int w, int h) {
    Image img;
    img.w = w;
    img.h = h;
    img.px.resize(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = img.px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            const float u = (x + 0.5f) / w, v = (y + 0.5f) / h;
            p[0] = u;
            p[1] = 0.5f + 0.5f * std::sin(9.0f * u + 4.0f * v);
            p[2] = v;
            if ((x / 64 + y / 64) % 7 == 0) p[0] = p[1] = p[2] = 1.0f;  // highlights for the glow
            p[3] = 1.0f;
        }
    return img;
}

}  // namespace bwk::bench
