#pragma once
// The benchmarks' source frame: smooth gradients with a grid of white blocks
// for the glows to catch; and their LUT, a 33-point cube that warms the
// picture a little, red fastest.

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

inline Lut testCube() {
    const int n = 33;
    Lut lut;
    lut.size = n;
    lut.data.reserve(static_cast<std::size_t>(3 * n * n * n));
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const float fr = r / 32.0f, fg = g / 32.0f, fb = b / 32.0f;
                lut.data.insert(lut.data.end(), {fr * 0.92f + 0.04f, fg * fg * 0.3f + fg * 0.7f, fb * 0.9f});
            }
    return lut;
}

}  // namespace bwk::bench
