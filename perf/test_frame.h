#pragma once
// Frames and a LUT made from a formula, for the benchmarks and the tests:
// frameOf fills every pixel, testFrame is the benchmarks' source frame,
// testCube a gentle grade.

#include <cmath>
#include <cstddef>

#include "engine/image.h"

namespace bwk::perf {

// A w x h frame whose every pixel is set by pixel(p, x, y, u, v): p its four
// floats (RGBA, zero before), u and v its centre across the frame, 0 to 1.
template <class Pixel>
Image frameOf(int w, int h, Pixel pixel) {
    Image img;
    img.w = w;
    img.h = h;
    img.px.resize(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = img.px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            pixel(p, x, y, (x + 0.5f) / w, (y + 0.5f) / h);
        }
    return img;
}

// Smooth gradients with a grid of white blocks for the glows to catch.
inline Image testFrame(int w, int h) {
    return frameOf(w, h, [](float* p, int x, int y, float u, float v) {
        p[0] = u;
        p[1] = 0.5f + 0.5f * std::sin(9.0f * u + 4.0f * v);
        p[2] = v;
        if ((x / 64 + y / 64) % 7 == 0) p[0] = p[1] = p[2] = 1.0f;  // highlights for the glow
        p[3] = 1.0f;
    });
}

// An n-point cube that lifts the blacks, bends green and cools blue.
inline Lut testCube(int n) {
    Lut lut;
    lut.size = n;
    lut.data.reserve(static_cast<std::size_t>(3) * n * n * n);
    const float last = static_cast<float>(n - 1);
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const float fr = r / last, fg = g / last, fb = b / last;
                lut.data.insert(lut.data.end(), {fr * 0.92f + 0.04f, fg * fg * 0.3f + fg * 0.7f, fb * 0.9f});
            }
    return lut;
}

}  // namespace bwk::perf
