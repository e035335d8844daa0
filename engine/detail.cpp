#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/detail.h"

namespace bwk::detail {

namespace {

// lowbias32: a small integer hash with good avalanche.
std::uint32_t mix32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// floor(t) as a 64-bit integer; a time too large (or not a number) to count
// frames in is held at the ends of the range instead of overflowing.
std::int64_t floorToInt(double t) {
    const double f = std::floor(t);
    if (!(f > -9.0e18)) return std::isnan(f) ? 0 : std::numeric_limits<std::int64_t>::min();
    if (f > 9.0e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(f);
}

}  // namespace

void jitter(const Params& p, double time, float* out) {
    for (int k = 0; k < 6; ++k) out[k] = 0.0f;
    if (!p.isOn(Section::offset) || p.jitter <= 0.0f) return;
    // The jitter moves 24 times a second, whatever the footage's frame rate.
    const std::int64_t j = floorToInt(time * 24.0 + 0.0001);
    std::uint32_t s = static_cast<std::uint32_t>(j) + 5369127u;
    s = mix32(s);
    auto draw = [&s]() {
        s = mix32(s + 0x9e3779b9u);
        return static_cast<float>(s >> 8) * 0x1p-24f;
    };
    for (int k = 0; k < 6; ++k) {
        const float q1 = draw();
        const float q2 = draw();
        const float q3 = draw();
        const float sum = ((0.0f + q1) + q2) + q3;
        out[k] = (sum / 1.5f - 1.0f) * p.jitter;
    }
}

void hueToDir(float hue, float* out) {
    const float x = std::fmod(std::fmod(hue, 360.0f) + 360.0f, 360.0f) / 60.0f;
    const float X = 1.0f - std::fabs(std::fmod(x, 2.0f) - 1.0f);
    float r, g, b;  // the fully saturated colour of the hue
    if (x < 1.0f) {
        r = 1.0f, g = X, b = 0.0f;
    } else if (x < 2.0f) {
        r = X, g = 1.0f, b = 0.0f;
    } else if (x < 3.0f) {
        r = 0.0f, g = 1.0f, b = X;
    } else if (x < 4.0f) {
        r = 0.0f, g = X, b = 1.0f;
    } else if (x < 5.0f) {
        r = X, g = 0.0f, b = 1.0f;
    } else {
        r = 1.0f, g = 0.0f, b = X;
    }
    const float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    const float Cb = (b - Y) / 1.8556f;
    const float Cr = (r - Y) / 1.5748f;
    float n = std::sqrt(Cb * Cb + Cr * Cr);
    if (n == 0.0f) n = 1.0f;
    out[0] = Cb / n;
    out[1] = Cr / n;
}

}  // namespace bwk::detail
