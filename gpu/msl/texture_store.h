// Texel storage of the software Metal device, as the kernels compiled as C++
// see it: 2D or 3D, RGBA 32-bit or 16-bit float. 16-bit textures hold real
// half-precision values: every write rounds to the nearest half.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace bwk::msl {

// IEEE 754 binary16 from binary32, rounding to nearest, ties to even;
// overflow gives infinity, NaN stays NaN.
inline std::uint16_t halfFromFloat(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const std::uint32_t absx = x & 0x7fffffffu;
    if (absx >= 0x7f800000u) {  // infinity or NaN
        return static_cast<std::uint16_t>(sign | 0x7c00u | (absx > 0x7f800000u ? 0x200u : 0u));
    }
    if (absx >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds past 65504
    if (absx < 0x38800000u) {  // below the smallest normal half: subnormal or zero
        if (absx < 0x33000000u) return static_cast<std::uint16_t>(sign);  // at most half of 2^-24
        const std::uint32_t mant = (absx & 0x7fffffu) | 0x800000u;
        const int shift = 126 - static_cast<int>(absx >> 23);  // 14 ... 24 for this range
        std::uint32_t h = mant >> shift;
        const std::uint32_t rest = mant & ((1u << shift) - 1u);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (h & 1u))) ++h;
        return static_cast<std::uint16_t>(sign | h);
    }
    std::uint32_t h = ((absx >> 13) - (112u << 10));  // rebias the exponent
    const std::uint32_t rest = absx & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;  // may carry into the exponent
    return static_cast<std::uint16_t>(sign | h);
}

inline float floatFromHalf(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1fu;
    const std::uint32_t mant = h & 0x3ffu;
    std::uint32_t x;
    if (exp == 0) {
        const float v = std::ldexp(static_cast<float>(mant), -24);
        return sign ? -v : v;
    }
    if (exp == 31) {
        x = sign | 0x7f800000u | (mant << 13);
    } else {
        x = sign | ((exp + 112u) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

enum class TexelFormat { rgba32Float, rgba16Float };

struct Store {
    int w = 0, h = 0, d = 1;
    TexelFormat format = TexelFormat::rgba32Float;
    float* f32 = nullptr;          // 4 floats per texel when rgba32Float
    std::uint16_t* f16 = nullptr;  // 4 halves per texel when rgba16Float
    bool is3d = false;

    std::size_t index(int x, int y, int z) const {
        return ((static_cast<std::size_t>(z) * h + y) * w + x) * 4;
    }
    // Texels outside the texture read as 0 and ignore writes.
    void fetch(int x, int y, int z, float out[4]) const {
        if (x < 0 || y < 0 || z < 0 || x >= w || y >= h || z >= d) {
            out[0] = out[1] = out[2] = out[3] = 0.0f;
            return;
        }
        const std::size_t i = index(x, y, z);
        if (format == TexelFormat::rgba32Float) {
            for (int c = 0; c < 4; ++c) out[c] = f32[i + c];
        } else {
            for (int c = 0; c < 4; ++c) out[c] = floatFromHalf(f16[i + c]);
        }
    }
    void put(int x, int y, int z, const float v[4]) const {
        if (x < 0 || y < 0 || z < 0 || x >= w || y >= h || z >= d) return;
        const std::size_t i = index(x, y, z);
        if (format == TexelFormat::rgba32Float) {
            for (int c = 0; c < 4; ++c) f32[i + c] = v[c];
        } else {
            for (int c = 0; c < 4; ++c) f16[i + c] = halfFromFloat(v[c]);
        }
    }

    // The filter's rule on one axis: position in texels, the two texels used
    // (clamped to the edge) and the weight of the second.
    static void axis(float t, int n, int& a, int& b, float& f) {
        const float x = static_cast<float>(n) * t - 0.5f;
        const float x0 = std::floor(x);
        f = x - x0;
        const int i = static_cast<int>(std::clamp(x0, -1.0f, static_cast<float>(n)));
        a = std::clamp(i, 0, n - 1);
        b = std::clamp(i + 1, 0, n - 1);
    }
    static int nearest(float t, int n) {
        const float x = std::floor(static_cast<float>(n) * t);
        return static_cast<int>(std::clamp(x, 0.0f, static_cast<float>(n - 1)));
    }

    // Normalised coordinates, clamp to edge; linear (bilinear, trilinear in
    // 3D) or nearest. A NaN coordinate reads the first texel.
    void sample(float u, float v, float s, bool linear, float out[4]) const {
        if (w <= 0 || h <= 0 || d <= 0) {
            out[0] = out[1] = out[2] = out[3] = 0.0f;
            return;
        }
        if (std::isnan(u)) u = 0.0f;
        if (std::isnan(v)) v = 0.0f;
        if (std::isnan(s)) s = 0.0f;
        if (!linear) {
            fetch(nearest(u, w), nearest(v, h), is3d ? nearest(s, d) : 0, out);
            return;
        }
        int xa, xb, ya, yb, za = 0, zb = 0;
        float fx, fy, fz = 0.0f;
        axis(u, w, xa, xb, fx);
        axis(v, h, ya, yb, fy);
        if (is3d) axis(s, d, za, zb, fz);
        float p[8][4];
        fetch(xa, ya, za, p[0]);
        fetch(xb, ya, za, p[1]);
        fetch(xa, yb, za, p[2]);
        fetch(xb, yb, za, p[3]);
        if (is3d) {
            fetch(xa, ya, zb, p[4]);
            fetch(xb, ya, zb, p[5]);
            fetch(xa, yb, zb, p[6]);
            fetch(xb, yb, zb, p[7]);
        }
        for (int c = 0; c < 4; ++c) {
            const float a = p[0][c] + (p[1][c] - p[0][c]) * fx;
            const float b = p[2][c] + (p[3][c] - p[2][c]) * fx;
            const float lo = a + (b - a) * fy;
            if (!is3d) {
                out[c] = lo;
                continue;
            }
            const float a2 = p[4][c] + (p[5][c] - p[4][c]) * fx;
            const float b2 = p[6][c] + (p[7][c] - p[6][c]) * fx;
            const float hi = a2 + (b2 - a2) * fy;
            out[c] = lo + (hi - lo) * fz;
        }
    }
};

}  // namespace bwk::msl
