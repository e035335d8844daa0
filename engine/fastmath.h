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
    // l / t = (2 / ln 2) atanh(t) / t, a function of t^2 on [0, 0.0295]: the
    // closest quadratic (Chebyshev fit), within 1.3e-7 of it relative.
    const float p = 2.8853905f + t2 * (0.96158892f + t2 * 0.59576154f);
    e = static_cast<float>(ex);
    l = t * p;
}

// 2^(n + f) for a whole number -126 <= n <= 127 and f within about
// [-1/2, 1/2]: 2^n times a polynomial.
[[gnu::always_inline]] inline float exp2Parts(float n, float f) {
    // 2^f = 1 + f q(f) on [-1/2, 1/2], q the closest quartic (Chebyshev
    // fit), within 2.3e-7 of 2^f relative; 2^0 is 1 exactly.
    const float p =
        1.0f + f * (0.69314718f + f * (0.24022350f + f * (0.055503812f + f * (0.0096663684f + f * 0.0013381302f))));
    // A NaN n (from a NaN y, where f and so p are NaN too) is made 0 before
    // the conversion, which is undefined for it; the NaN still comes out.
    const std::int32_t ni = static_cast<std::int32_t>(n == n ? n : 0.0f);
    return p * std::bit_cast<float>(static_cast<std::uint32_t>(ni + 127) << 23);
}

// 2^y for -126 <= y <= 127, where exp2 below leaves y as it is, without
// exp2's range ends.
[[gnu::always_inline]] inline float exp2Mid(float y) {
    const float n = roundHalfEven(y);
    return exp2Parts(n, y - n);
}

// y log2(x) from log2Parts' e and l for y > 0, as a (rounded once, for the
// range ends) and as a whole number n plus a fraction f (n + f = a without
// its rounding). y e is never rounded: y's upper 12 bits times e (a whole
// number of at most 8 bits) is exact, and so is its distance from n; only
// the small parts are rounded, so the error stays a few units in the last
// place of the result however large a is.
[[gnu::always_inline]] inline void powExponent(float y, float e, float l, float& a, float& n, float& f) {
    const float yh = std::bit_cast<float>(std::bit_cast<std::uint32_t>(y) & 0xfffff000u);
    const float yl = y - yh;
    const float big = yh * e;
    const float rest = yl * e + y * l;
    a = big + rest;
    n = roundHalfEven(a);
    f = (big - n) + rest;
}

// 2^y. Below -126 it flushes to 0, from 128 up it is infinity.
[[gnu::always_inline]] inline float exp2(float y) {
    float yc = y > -126.0f ? y : -126.0f;  // a NaN lands here too
    yc = yc < 127.0f ? yc : 127.0f;
    float r = exp2Mid(yc);
    r = y < -126.0f ? 0.0f : r;
    r = y >= 128.0f ? kInf : r;
    return y != y ? y : r;
}

// x^y for x >= 0 and y > 0 (the powers the passes raise to). The product
// y log2(x) is rounded once; where it is large the result is tiny (x < 1)
// or the power small (x > 1), so the error stays a few units in the last
// place of the result.
[[gnu::always_inline]] inline float powPos(float x, float y) {
    float e, l, a, n, f;
    log2Parts(x, e, l);
    powExponent(y, e, l, a, n, f);
    const bool mid = a > -126.0f && a < 127.0f;  // a NaN (y is NaN) is not
    float r = exp2Parts(mid ? n : 0.0f, mid ? f : 0.0f);
    r = a >= 127.0f ? 0x1p127f : r;
    r = a < -126.0f ? 0.0f : r;
    r = a >= 128.0f ? kInf : r;
    r = a != a ? a : r;
    r = x == 0.0f ? 0.0f : r;
    r = x == kInf ? kInf : r;
    return x != x ? x : r;
}

// powPos for exponents 0 < y <= 0.97 (the display encoding's 1 / 2.4), the
// same bits for every x. log2Parts puts e + l within [-127, 129] for any
// bits at all, so y e + y l stays within [-124, 126]: exp2 would leave it
// as it is, and its range ends are left out.
inline constexpr float kPowMidMaxExponent = 0.97f;
[[gnu::always_inline]] inline float powMid(float x, float y) {
    float e, l, a, n, f;
    log2Parts(x, e, l);
    powExponent(y, e, l, a, n, f);
    float r = exp2Parts(n, f);
    r = x == 0.0f ? 0.0f : r;
    r = x == kInf ? kInf : r;
    return x != x ? x : r;
}

// powPos for bases x >= 2^-32 (infinity and NaN included) and exponents
// 0 < y <= 3 (the display decoding's 2.4), the same bits for every such x:
// y e + y l is then at least -97 and never NaN, so of exp2's range ends only
// the upper one is kept, and of powPos's own ends all but x = 0.
inline constexpr float kPowAboveMinBase = 0x1p-32f;
inline constexpr float kPowAboveMaxExponent = 3.0f;
[[gnu::always_inline]] inline float powAbove(float x, float y) {
    float e, l, a, n, f;
    log2Parts(x, e, l);
    powExponent(y, e, l, a, n, f);
    const bool mid = a < 127.0f;
    float r = exp2Parts(mid ? n : 127.0f, mid ? f : 0.0f);
    r = a >= 128.0f ? kInf : r;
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

// e^x for -87 <= x <= 88 (x log2(e) within exp2's middle), NaN passed
// through: exp without its range ends, the same bits where it takes x.
inline constexpr float kExpMidMin = -87.0f;
[[gnu::always_inline]] inline float expMid(float x) {
    const float r = exp2Mid(x * 1.44269504f);
    return x != x ? x : r;
}

// tanh(a) = 1 - 2 / (e^(2a) + 1), which is +-1 in float beyond 9; below
// |a| = 1/4, where that form loses the small value to the 1, the series
// a (1 - a^2 / 3 + 2 a^4 / 15 - ...) to a^9.
[[gnu::always_inline]] inline float tanh(float a) {
    const float c = a > 9.0f ? 9.0f : (a < -9.0f ? -9.0f : a);
    // 2c log2(e) is within [-26, 26] (or NaN, returned below): exp2's middle.
    const float t = 1.0f - 2.0f / (exp2Mid(c * 2.88539008f) + 1.0f);
    const float s = a * a;
    const float small =
        a + a * (s * (-0.33333334f + s * (0.13333334f + s * (-0.053968254f + s * 0.021869489f))));
    const float r = (a < 0.25f && a > -0.25f) ? small : t;
    return a != a ? a : r;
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
    // sin r / r and cos r as polynomials in r^2 on |r| <= pi / 4 (Chebyshev
    // fits), within 1.3e-8 and 1.6e-7 of them.
    const float sr = r * (1.0f + r2 * (-0.16666664f + r2 * (0.0083327461f - r2 * 0.00019587387f)));
    const float cr = 1.0f + r2 * (-0.49999982f + r2 * (0.041661389f - r2 * 0.0013660715f));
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
    // One half-angle step from num / den in [0, 1] to [0, tan(pi / 8)],
    // tan(a / 2) = num / (den + sqrt(den^2 + num^2)) in one division, then
    // atan(h) / h as a polynomial in h^2 (Chebyshev fit), within 8e-8 of it.
    // sqrt by the library's instruction: no errno in the passes' build.
    const float root = __builtin_sqrtf(den * den + num * num);
    const float h = den > 0.0f ? num / (den + root) : 0.0f;
    const float h2 = h * h;
    const float p = 1.0f + h2 * (-0.33333287f + h2 * (0.19991213f + h2 * (-0.14023679f + h2 * 0.085183501f)));
    float a = 2.0f * h * p;
    a = swap ? 1.5707964f - a : a;
    a = x < 0.0f ? 3.1415927f - a : a;
    return (std::bit_cast<std::uint32_t>(y) >> 31) != 0 ? -a : a;
}


// The C library's expf and tanhf (glibc's), step for step in the same
// single and double precision operations without their branches, so that
// they vectorise and give the library's bits: tanh and its expm1 for every
// float, exp for |x| < 32 (beyond that the library's fused and plain builds
// differ from each other in two places). For views that were defined by
// the library's values (LibBits below).
inline constexpr std::uint64_t kLibExpTable[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51, 0x3fef72b83c7d517b,
    0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1, 0x3fef06fe0a31b715, 0x3feef1a7373aa9cb,
    0x3feedea64c123422, 0x3feece086061892d, 0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429,
    0x3feea47eb03a5585, 0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d, 0x3feee89f995ad3ad,
    0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069, 0x3fef5818dcfba487, 0x3fef7c97337b9b5f,
    0x3fefa4afa2a490da, 0x3fefd0765b6e4540};

// e^x for |x| < 32 as the library gives it: x / ln 2 split into a
// thirty-second step from the table and a remainder for a cubic, in double
// precision, rounded to float once.
[[gnu::always_inline]] inline float libExp(float x) {
    const double invLn2N = std::bit_cast<double>(0x40471547652b82feull);  // 32 / ln 2
    const double shift = std::bit_cast<double>(0x4338000000000000ull);    // 1.5 * 2^52
    const double c0 = std::bit_cast<double>(0x3ebc6af84b912394ull);
    const double c1 = std::bit_cast<double>(0x3f2ebfce50fac4f3ull);
    const double c2 = std::bit_cast<double>(0x3f962e42ff0c52d6ull);
    // Far out of range (NaN and infinity included) the steps below give
    // some value, replaced at the end; the table index stays in range.
    const double z = invLn2N * static_cast<double>(x);
    const double kd = z + shift;
    const std::uint64_t ki = std::bit_cast<std::uint64_t>(kd);
    const double r = z - (kd - shift);
    const double s = std::bit_cast<double>(kLibExpTable[ki & 31u] + (ki << 47));
    const double p = c0 * r + c1;
    const double y = p * (r * r) + (c2 * r + 1.0);
    float e = static_cast<float>(y * s);
    e = x > 88.72283f ? kInf : e;
    e = x < -103.97208f ? 0.0f : e;
    return x != x ? x + x : e;
}

// Selections by mask, not by branch: the compiler keeps a chain of
// ordinary selections as jumps, and a row with jumps does not vectorise.
[[gnu::always_inline]] inline float pick(bool c, float a, float b) {
    const std::uint32_t m = 0u - static_cast<std::uint32_t>(c);
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & m) | (std::bit_cast<std::uint32_t>(b) & ~m));
}
[[gnu::always_inline]] inline std::int32_t pick(bool c, std::int32_t a, std::int32_t b) {
    const std::int32_t m = -static_cast<std::int32_t>(c);
    return (a & m) | (b & ~m);
}

// e^x - 1 as the library gives it (every float): x reduced by k ln 2 in two
// parts, a rational approximation, then put back together by the case of k.
[[gnu::always_inline]] inline float libExpm1(float x0) {
    auto f = [](std::uint32_t u) __attribute__((always_inline)) { return std::bit_cast<float>(u); };
    auto u = [](float v) __attribute__((always_inline)) { return std::bit_cast<std::uint32_t>(v); };
    const float ln2Hi = f(0x3f317180u), ln2Lo = f(0x3717f7d1u), invLn2 = f(0x3fb8aa3bu);
    const float q1 = f(0xbd088889u), q2 = f(0x3ad00d01u), q3 = f(0xb8a670cdu), q4 = f(0x36867e54u), q5 = f(0xb457edbbu);
    const std::uint32_t hx = u(x0) & 0x7fffffffu;
    const bool neg = (u(x0) >> 31) != 0;
    const bool reduce = hx > 0x3eb17218u;  // |x| > ln 2 / 2
    const bool near1 = hx < 0x3f851592u;   // |x| < 1.5 ln 2: k is +-1
    const float xr = pick(hx < 0x42b17218u, x0, 0.0f);  // k in range; the result is chosen below
    const float half = pick(neg, -0.5f, 0.5f);
    const std::int32_t kFar = static_cast<std::int32_t>(invLn2 * xr + half);
    const float tFar = static_cast<float>(kFar);
    const float hi = pick(near1, xr - pick(neg, -ln2Hi, ln2Hi), xr - tFar * ln2Hi);
    const float lo = pick(near1, pick(neg, -ln2Lo, ln2Lo), tFar * ln2Lo);
    const std::int32_t k = pick(reduce, pick(near1, pick(neg, -1, 1), kFar), 0);
    const float xRed = hi - lo;
    const float x = pick(reduce, xRed, xr);
    const float c = pick(reduce, (hi - xRed) - lo, 0.0f);
    const float hfx = 0.5f * x;
    const float hxs = x * hfx;
    const float r1 = 1.0f + hxs * (q1 + hxs * (q2 + hxs * (q3 + hxs * (q4 + hxs * q5))));
    const float t = 3.0f - r1 * hfx;
    float e = hxs * ((r1 - t) / (6.0f - x * t));
    const float r0 = x - (x * e - hxs);
    e = (x * (e - c) - c);
    e -= hxs;
    const float rMinus1 = 0.5f * (x - e) - 0.5f;
    const float rPlus1 = pick(x < -0.25f, -2.0f * (e - (x + 0.5f)), 1.0f + 2.0f * (x - e));
    const std::uint32_t kExp = static_cast<std::uint32_t>(k) << 23;  // k added to an exponent
    const float yFar = f(u(1.0f - (e - x)) + kExp) - 1.0f;
    const std::int32_t kc = pick(k < 0, 0, pick(k > 31, 31, k));
    const float yMid = f(u(f(0x3f800000u - (0x1000000u >> kc)) - (e - x)) + kExp);
    const float yHigh = f(u((x - (e + f(static_cast<std::uint32_t>(0x7f - k) << 23))) + 1.0f) + kExp);
    float r = pick(k < 23, yMid, yHigh);
    r = pick((k <= -2) | (k > 56), yFar, r);
    r = pick(k == 1, rPlus1, r);
    r = pick(k == -1, rMinus1, r);
    r = pick(k == 0, r0, r);
    r = pick(hx < 0x33000000u, x0, r);                 // |x| < 2^-25
    r = pick((hx >= 0x4195b844u) & neg, -1.0f, r);      // x < -27 ln 2
    r = pick(!neg & (hx >= 0x42b17218u) & (x0 > f(0x42b17180u)), kInf, r);
    return pick(x0 != x0, x0 + x0, r);
}

// tanh as the library gives it (every float): from e^(2|x|) - 1.
[[gnu::always_inline]] inline float libTanh(float x) {
    const std::uint32_t ix = std::bit_cast<std::uint32_t>(x) & 0x7fffffffu;
    const float ax = std::bit_cast<float>(ix);
    const bool big = ix >= 0x3f800000u;  // |x| >= 1
    const float t = libExpm1(pick(big, 2.0f * ax, -2.0f * ax));
    float z = pick(big, 1.0f - 2.0f / (t + 2.0f), -t / (t + 2.0f));
    z = pick(ix >= 0x41b00000u, 1.0f - 1.0e-30f, z);  // |x| >= 22
    z = pick((std::bit_cast<std::uint32_t>(x) >> 31) != 0, -z, z);
    z = pick(ix < 0x24000000u, x * (1.0f + x), z);    // |x| < 2^-55
    return pick(x != x, x + x, z);
}

}  // namespace bwk::fm

namespace bwk {

// The maths the per-pixel formulas are written against: LibMath (the
// library, the reference every test compares with) or FastMath (the pixel
// passes). expMid takes x from fm::kExpMidMin to 88 (or NaN); pow takes x >= 0 and y > 0; powMid the same with y at most
// fm::kPowMidMaxExponent; powAbove x from fm::kPowAboveMinBase and y up to
// fm::kPowAboveMaxExponent; log and log2 x > 0.
struct LibMath {
    [[gnu::always_inline]] static float pow(float x, float y) { return std::pow(x, y); }
    [[gnu::always_inline]] static float powMid(float x, float y) { return std::pow(x, y); }
    [[gnu::always_inline]] static float powAbove(float x, float y) { return std::pow(x, y); }
    [[gnu::always_inline]] static float log2(float x) { return std::log2(x); }
    [[gnu::always_inline]] static float log(float x) { return std::log(x); }
    [[gnu::always_inline]] static float exp2(float y) { return std::exp2(y); }
    [[gnu::always_inline]] static float exp(float x) { return std::exp(x); }
    [[gnu::always_inline]] static float expMid(float x) { return std::exp(x); }
    [[gnu::always_inline]] static float sin(float x) { return std::sin(x); }
    [[gnu::always_inline]] static float cos(float x) { return std::cos(x); }
    [[gnu::always_inline]] static float atan2(float y, float x) { return std::atan2(y, x); }
    [[gnu::always_inline]] static float tanh(float a) { return std::tanh(a); }
};

struct FastMath {
    [[gnu::always_inline]] static float pow(float x, float y) { return fm::powPos(x, y); }
    [[gnu::always_inline]] static float powMid(float x, float y) { return fm::powMid(x, y); }
    [[gnu::always_inline]] static float powAbove(float x, float y) { return fm::powAbove(x, y); }
    [[gnu::always_inline]] static float log2(float x) { return fm::log2Pos(x); }
    [[gnu::always_inline]] static float log(float x) { return fm::logPos(x); }
    [[gnu::always_inline]] static float exp2(float y) { return fm::exp2(y); }
    [[gnu::always_inline]] static float exp(float x) { return fm::exp(x); }
    [[gnu::always_inline]] static float expMid(float x) { return fm::expMid(x); }
    [[gnu::always_inline]] static float sin(float x) { return fm::sin(x); }
    [[gnu::always_inline]] static float cos(float x) { return fm::cos(x); }
    [[gnu::always_inline]] static float atan2(float y, float x) { return fm::atan2(y, x); }
    [[gnu::always_inline]] static float tanh(float a) { return fm::tanh(a); }
};

// The library's own values of exp and tanh in vector-friendly form (exp for
// |x| < 32): for the grain-only view, whose values were the library's.
struct LibBits {
    [[gnu::always_inline]] static float exp(float x) { return fm::libExp(x); }
    [[gnu::always_inline]] static float tanh(float a) { return fm::libTanh(a); }
};

}  // namespace bwk
