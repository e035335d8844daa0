// Single-precision maths for the pixel passes: short polynomials, no tables,
// no library calls and no branch the compiler cannot turn into a select, so a
// loop over a row of pixels vectorises. Each function stays within a few
// units in the last place of the library's on the range the passes use
// (fastmath_test holds the tolerances). Not a number in gives not a number
// out, and infinity gives what the library gives; nothing here assumes
// finite values.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace bwk::fm {

inline constexpr float kInf = std::numeric_limits<float>::infinity();

// Round to the nearest whole number (ties to even) by the 1.5 * 2^23 shift;
// |y| must stay below 2^22.
[[gnu::always_inline]] inline float roundHalfEven(float y) { return (y + 12582912.0f) - 12582912.0f; }

// log2 of a positive x as exponent e plus the log2 l of a mantissa in
// [sqrt(1/2), sqrt(2)), l from the atanh series. Zero and denormals count as
// 2^-127; infinity and NaN as 2^128.
[[gnu::always_inline]] inline void log2Parts(float x, float& e, float& l) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const std::uint32_t up = (bits & 0x007fffffu) > 0x003504f3u ? 1u : 0u;  // mantissa above sqrt(2)
    const std::int32_t ex = static_cast<std::int32_t>((bits >> 23) & 0xffu) - 127 + static_cast<std::int32_t>(up);
    const float m = std::bit_cast<float>((bits & 0x007fffffu) | ((127u - up) << 23));
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    // 2 / (k ln 2) for k = 1, 3, 5, 7, 9, 11.
    const float p = 2.8853900f +
                    t2 * (0.96179669f + t2 * (0.57707801f + t2 * (0.41219858f + t2 * (0.32059889f + t2 * 0.26230819f))));
    e = static_cast<float>(ex);
    l = t * p;
}

// 2^y: 2^n times a polynomial on [-1/2, 1/2]. Below -126 it flushes to 0,
// from 128 up it is infinity.
[[gnu::always_inline]] inline float exp2(float y) {
    float yc = y > -126.0f ? y : -126.0f;  // a NaN lands here too
    yc = yc < 127.0f ? yc : 127.0f;
    const float n = roundHalfEven(yc);
    const float z = (yc - n) * 0.69314718f;
    const float p =
        1.0f +
        z * (1.0f + z * (0.5f + z * (0.16666667f + z * (0.041666668f + z * (0.0083333338f + z * (0.0013888889f + z * 0.00019841270f))))));
    const std::int32_t ni = static_cast<std::int32_t>(n);
    float r = p * std::bit_cast<float>(static_cast<std::uint32_t>(ni + 127) << 23);
    r = y < -126.0f ? 0.0f : r;
    r = y >= 128.0f ? kInf : r;
    return y != y ? y : r;
}

// x^y for x >= 0 and y > 0 (the powers the passes raise to). The product
// y log2(x) is rounded once; where it is large the result is tiny (x < 1)
// or the power small (x > 1), so the error stays a few units in the last
// place of the result.
[[gnu::always_inline]] inline float powPos(float x, float y) {
    float e, l;
    log2Parts(x, e, l);
    float r = exp2(y * e + y * l);
    r = x == 0.0f ? 0.0f : r;
    r = x == kInf ? kInf : r;
    return x != x ? x : r;
}

// log2 of x > 0 (the callers keep it positive); infinity and NaN pass through.
[[gnu::always_inline]] inline float log2Pos(float x) {
    float e, l;
    log2Parts(x, e, l);
    float r = e + l;
    r = x == kInf ? x : r;
    return x != x ? x : r;
}

// Natural log of x > 0 as log2 times ln 2; infinity and NaN pass through.
[[gnu::always_inline]] inline float logPos(float x) { return log2Pos(x) * 0.69314718f; }

[[gnu::always_inline]] inline float exp(float x) { return exp2(x * 1.44269504f); }

// tanh(a) = 1 - 2 / (e^(2a) + 1), which is +-1 in float beyond 9.
[[gnu::always_inline]] inline float tanh(float a) {
    const float c = a > 9.0f ? 9.0f : (a < -9.0f ? -9.0f : a);
    const float t = 1.0f - 2.0f / (exp2(c * 2.88539008f) + 1.0f);
    return a != a ? a : t;
}

// sin and cos of |x| < 2^12 after reducing by quarter turns (pi / 2 in three
// parts, the first two short enough that k times them is exact); beyond
// that, and for infinity, NaN.
[[gnu::always_inline]] inline void sinCos(float x, float& s, float& c) {
    const bool ok = x > -4096.0f && x < 4096.0f;
    const float xc = ok ? x : 0.0f;
    const float k = roundHalfEven(xc * 0.63661977f);
    const float r = ((xc - k * 1.5703125f) - k * 4.8375129699707031e-4f) - k * 7.5497901264043320e-8f;
    const float r2 = r * r;
    const float sr = r * (1.0f + r2 * (-0.16666667f + r2 * (0.0083333333f + r2 * (-0.00019841270f + r2 * 2.7557319e-6f))));
    const float cr =
        1.0f + r2 * (-0.5f + r2 * (0.041666668f + r2 * (-0.0013888889f + r2 * (2.4801587e-5f - r2 * 2.7557319e-7f))));
    const std::int32_t q = static_cast<std::int32_t>(k) & 3;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    s = ok ? (q == 0 ? sr : (q == 1 ? cr : (q == 2 ? -sr : -cr))) : nan;
    c = ok ? (q == 0 ? cr : (q == 1 ? -sr : (q == 2 ? -cr : sr))) : nan;
}
[[gnu::always_inline]] inline float sin(float x) {
    float s, c;
    sinCos(x, s, c);
    return s;
}
[[gnu::always_inline]] inline float cos(float x) {
    float s, c;
    sinCos(x, s, c);
    return c;
}

// atan2 of finite y and x, not both 0.
[[gnu::always_inline]] inline float atan2(float y, float x) {
    const float ax = x < 0.0f ? -x : x;
    const float ay = y < 0.0f ? -y : y;
    const bool swap = ay > ax;
    const float num = swap ? ax : ay;
    const float den = swap ? ay : ax;
    const float z = den > 0.0f ? num / den : 0.0f;  // in [0, 1]
    // One half-angle step to [0, tan(pi / 8)], then the series to z^15.
    float root = 1.0f + z * z;
    // sqrt by the library's instruction: no errno in the passes' build.
    root = __builtin_sqrtf(root);
    const float h = z / (1.0f + root);
    const float h2 = h * h;
    const float p =
        1.0f + h2 * (-0.33333334f +
                     h2 * (0.2f + h2 * (-0.14285715f + h2 * (0.11111111f + h2 * (-0.090909094f + h2 * (0.07692308f - h2 * 0.06666667f))))));
    float a = 2.0f * h * p;
    a = swap ? 1.5707964f - a : a;
    a = x < 0.0f ? 3.1415927f - a : a;
    return (std::bit_cast<std::uint32_t>(y) >> 31) != 0 ? -a : a;
}

}  // namespace bwk::fm

namespace bwk {

// The maths the per-pixel formulas are written against: LibMath (the
// library, the reference every test compares with) or FastMath (the pixel
// passes). pow takes x >= 0 and y > 0, log and log2 x > 0.
struct LibMath {
    [[gnu::always_inline]] static float pow(float x, float y) { return std::pow(x, y); }
    [[gnu::always_inline]] static float log2(float x) { return std::log2(x); }
    [[gnu::always_inline]] static float log(float x) { return std::log(x); }
    [[gnu::always_inline]] static float exp2(float y) { return std::exp2(y); }
    [[gnu::always_inline]] static float exp(float x) { return std::exp(x); }
    [[gnu::always_inline]] static float sin(float x) { return std::sin(x); }
    [[gnu::always_inline]] static float cos(float x) { return std::cos(x); }
    [[gnu::always_inline]] static float atan2(float y, float x) { return std::atan2(y, x); }
    [[gnu::always_inline]] static float tanh(float a) { return std::tanh(a); }
};

struct FastMath {
    [[gnu::always_inline]] static float pow(float x, float y) { return fm::powPos(x, y); }
    [[gnu::always_inline]] static float log2(float x) { return fm::log2Pos(x); }
    [[gnu::always_inline]] static float log(float x) { return fm::logPos(x); }
    [[gnu::always_inline]] static float exp2(float y) { return fm::exp2(y); }
    [[gnu::always_inline]] static float exp(float x) { return fm::exp(x); }
    [[gnu::always_inline]] static float sin(float x) { return fm::sin(x); }
    [[gnu::always_inline]] static float cos(float x) { return fm::cos(x); }
    [[gnu::always_inline]] static float atan2(float y, float x) { return fm::atan2(y, x); }
    [[gnu::always_inline]] static float tanh(float a) { return fm::tanh(a); }
};

}  // namespace bwk
