#include <cmath>

#include "engine/buf.h"

namespace bwk {

V3 lutLookup(const Lut& lut, V3 c) {
    const int N = lut.size;
    const float in[3] = {c.r, c.g, c.b};
    int i0[3], i1[3];
    float f[3];
    for (int ch = 0; ch < 3; ++ch) {
        float t = (in[ch] - lut.domainMin[ch]) / (lut.domainMax[ch] - lut.domainMin[ch]);
        t = t > 0.0f ? std::min(t, 1.0f) : 0.0f;  // a NaN lands at the domain's start
        const float p = t * static_cast<float>(N - 1);
        i0[ch] = std::min(static_cast<int>(p), N - 1);  // p >= 0: truncation is the floor
        i1[ch] = std::min(i0[ch] + 1, N - 1);
        f[ch] = p - static_cast<float>(i0[ch]);
    }
    const float* d = lut.data.data();
    auto E = [&](int r, int g, int b) {
        return d + 3 * ((static_cast<std::size_t>(b) * N + g) * N + r);
    };
    auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
    float o[3];
    for (int k = 0; k < 3; ++k) {
        // Along red, then green, then blue.
        const float c00 = lerp(E(i0[0], i0[1], i0[2])[k], E(i1[0], i0[1], i0[2])[k], f[0]);
        const float c10 = lerp(E(i0[0], i1[1], i0[2])[k], E(i1[0], i1[1], i0[2])[k], f[0]);
        const float c01 = lerp(E(i0[0], i0[1], i1[2])[k], E(i1[0], i0[1], i1[2])[k], f[0]);
        const float c11 = lerp(E(i0[0], i1[1], i1[2])[k], E(i1[0], i1[1], i1[2])[k], f[0]);
        const float c0 = lerp(c00, c10, f[1]);
        const float c1 = lerp(c01, c11, f[1]);
        o[k] = lerp(c0, c1, f[2]);
    }
    return {o[0], o[1], o[2]};
}

}  // namespace bwk
