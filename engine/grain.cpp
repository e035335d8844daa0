// Film grain: per-frame set-up and timing, the grain and clumping fields built
// from hashed noise, and the grain each pixel receives.
#include "engine/grain.h"

#include <algorithm>
#include <cmath>

#include "engine/ctx.h"
#include "engine/detail.h"
#include "engine/rowloop.h"
#include "engine/weigh.h"

namespace bwk {

namespace detail {

float kernelPower(float sigma, float reach) {
    const float s2 = std::max(sigma * sigma, 0.0001f);
    float sum = 0.0f, squares = 0.0f;
    for (int i = -16; i <= 16; ++i) {
        const float o = static_cast<float>(i);
        if (std::fabs(o) > reach) continue;
        const float w = std::exp(-0.5f * o * o / s2);
        sum += w;
        squares += w * w;
    }
    return squares / (sum * sum);
}

float gritNorm(float k) {
    if (!(k > 0.0f)) return 1.0f;
    // Variance of tanh(k g) / k for unit Gaussian g, by a Riemann sum over
    // +-6 sigma in steps of 0.01 (1201 samples; the step is accumulated).
    const double kd = k;
    double sum = 0.0;
    for (double a = -6.0; a <= 6.0; a += 0.01) {
        const double t = std::tanh(a * kd) / kd;
        sum += std::exp(-0.5 * a * a) * (t * t) * 0.01;
    }
    return static_cast<float>(1.0 / std::sqrt(sum / 2.5066282746310002));
}

GrainSetup grainSetup(const Params& p, int width, int /*height*/) {
    GrainSetup g{};
    // Grain is sized for a 1920-wide frame and follows the width only.
    const float scale = static_cast<float>(width) / kReferenceWidth;
    const float base = 0.42f * p.grainSize * scale;
    const float spread = p.grainSpread;
    // Red carries the finest grain, blue the coarsest.
    const float layer[3] = {base * (1.0f - 0.15f * spread), base, base * (1.0f + 0.8f * spread)};
    const float stretch = std::sqrt(p.grainAspect);
    for (int c = 0; c < 3; ++c) {
        g.sigmaX[c] = layer[c] * stretch;
        g.sigmaY[c] = layer[c] / stretch;
    }
    const float maxX = std::max({g.sigmaX[0], g.sigmaX[1], g.sigmaX[2]});
    const float maxY = std::max({g.sigmaY[0], g.sigmaY[1], g.sigmaY[2]});
    g.reachX = std::min(3.0f * maxX + 0.5f, static_cast<float>(kGrainReach));
    g.reachY = std::min(3.0f * maxY + 0.5f, static_cast<float>(kGrainReach));
    for (int c = 0; c < 3; ++c) {
        g.norm[c] = 1.0f / std::sqrt(kernelPower(g.sigmaX[c], g.reachX) *
                                     kernelPower(g.sigmaY[c], g.reachY));
    }
    // The clumping field lives at quarter size.
    g.clumpSigma = std::max(scale * (8.0f * p.grainSize + 6.0f) * kQuarter, 1.5f);
    // A 2D Gaussian of sigma s leaves unit white noise with a spread of about
    // 1 / (2 sqrt(pi) s).
    g.clumpNorm = g.clumpSigma * 3.5449078f;
    return g;
}

std::uint32_t grainFrame(const Params& p, double time) {
    const double rate = p.grainRate;
    if (!(rate > 0.0)) return 1;
    // The 0.0001 lets a time a hair below a grain-frame boundary count as the
    // next grain frame.
    const double f = std::floor(time * rate + 0.0001) + 1.0;
    // A host time that is not a number gives the still grain of rate 0.
    if (!std::isfinite(f)) return 1;
    constexpr double kTwo63 = 9223372036854775808.0;
    if (f >= -kTwo63 && f < kTwo63) {
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(f));
    }
    // Beyond the 64-bit range the low 32 bits of the whole number are taken
    // arithmetically (such doubles are exact integers).
    constexpr double kTwo32 = 4294967296.0;
    double low = std::fmod(f, kTwo32);
    if (low < 0.0) low += kTwo32;
    return static_cast<std::uint32_t>(low);
}

}  // namespace detail

namespace {

// pcg3d, inline so that a row of it vectorises.
[[gnu::always_inline]] inline U3 hash3(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    x = x * 1664525u + 1013904223u;
    y = y * 1664525u + 1013904223u;
    z = z * 1664525u + 1013904223u;
    x += y * z;
    y += z * x;
    z += x * y;
    x ^= x >> 16;
    y ^= y >> 16;
    z ^= z >> 16;
    x += y * z;
    y += z * x;
    z += x * y;
    return {x, y, z};
}

[[gnu::always_inline]] inline V3 noise(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    const U3 h1 = hash3(x, y, seed);
    const U3 h2 = hash3(h1.x ^ 0x9E3779B9u, h1.y ^ 0x85EBCA6Bu, h1.z ^ 0xC2B2AE35u);
    return {boxMuller<FastMath>(h1.x, h2.x), boxMuller<FastMath>(h1.y, h2.y), boxMuller<FastMath>(h1.z, h2.z)};
}

}  // namespace

U3 pcg3d(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return hash3(x, y, z); }

V3 noiseAt(std::uint32_t x, std::uint32_t y, std::uint32_t seed) { return noise(x, y, seed); }

void noiseRow(float* row, int w, int y, unsigned int seed) {
    float* __restrict p = row;
    rowLoop(w, [&](int x) __attribute__((always_inline)) {
        const V3 n = noise(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), seed);
        p[4 * x] = n.r;
        p[4 * x + 1] = n.g;
        p[4 * x + 2] = n.b;
        p[4 * x + 3] = 1.0f;
    });
}

void noiseInto(Buf& buf, unsigned int seed) {
    parallelRows(buf.h, [&buf, seed](int y) { noiseRow(buf.at(0, y), buf.w, y, seed); });
}

GrainTaps grainTaps(const float* sigma, float reach) {
    // Three tables of every tap from -kGrainReach to kGrainReach; taps beyond
    // the reach weigh 0.
    GrainTaps g;
    for (int c = 0; c < 3; ++c) {
        const float s2 = std::max(sigma[c] * sigma[c], 0.0001f);
        g.total[c] = 0.0f;
        for (int t = 0; t < detail::kGrainTaps; ++t) {
            const float o = static_cast<float>(t - detail::kGrainReach);
            g.wt[c][t] = std::fabs(o) > reach ? 0.0f : std::exp(-0.5f * o * o / s2);
            g.total[c] += g.wt[c][t];
        }
    }
    for (int t = 0; t < detail::kGrainTaps; ++t) {
        if (!(std::fabs(static_cast<float>(t - detail::kGrainReach)) > reach)) {
            g.first = std::min(g.first, t);
            g.last = std::max(g.last, t);
        }
    }
    return g;
}

namespace {

// Sums every pixel's taps, in ascending order from zero, into the w-pixel
// destination row (tap(t): the source values under tap t), then divides.
// Alpha is summed along with weight 0 and set to 1 at the end, so that each
// loop writes whole pixels and runs as plain vectors over the row.
template <class Tap>
void weigh(const GrainTaps& g, int w, float* __restrict d, Tap tap) {
    if (g.first > g.last) {
        std::fill(d, d + static_cast<std::size_t>(w) * 4, 0.0f);
        const float t0 = g.total[0], t1 = g.total[1], t2 = g.total[2];
        rowLoop(w, [&](int x) __attribute__((always_inline)) {
            d[4 * x + 0] /= t0;
            d[4 * x + 1] /= t1;
            d[4 * x + 2] /= t2;
            d[4 * x + 3] = 1.0f;
        });
        return;
    }
    weighTaps<Weighing::grain>(
        w, d, g.last - g.first + 1, [&](int k) { return tap(g.first + k); },
        [&](int k, float* wt) {
            const int t = g.first + k;
            wt[0] = g.wt[0][t];
            wt[1] = g.wt[1][t];
            wt[2] = g.wt[2][t];
            wt[3] = 0.0f;
        },
        g.total);
}

}  // namespace

void grainAcross(const GrainTaps& g, float* pad, int w, float* d) {
    // The row's edge pixels repeated out to 16 on each side.
    float* row = GrainTaps::rowIn(pad);
    for (int k = 0; k < 16; ++k) std::copy(row, row + 4, pad + static_cast<std::size_t>(k) * 4);
    float* last = row + static_cast<std::size_t>(w - 1) * 4;
    for (int k = 0; k < 16; ++k) std::copy(last, last + 4, last + static_cast<std::size_t>(k + 1) * 4);
    weigh(g, w, d, [&](int t) { return pad + static_cast<std::size_t>(t) * 4; });
}

void grainDown(const GrainTaps& g, const Buf& src, int y, float* d) {
    // Whole rows tap by tap: the rows stream through the cache.
    weigh(g, src.w, d, [&](int t) { return src.at(0, std::clamp(y + t - 16, 0, src.h - 1)); });
}

void grainBlur(const Buf& src, Buf& dst, bool horizontal, const float* sigma, float reach) {
    dst.shape(src.w, src.h);
    if (src.w <= 0 || src.h <= 0) return;
    const GrainTaps g = grainTaps(sigma, reach);
    const int w = src.w;
    if (horizontal) {
        parallelRows(src.h, [&](int y) {
            float* pad = rowScratch(GrainTaps::padTexels(w) * 4);
            std::copy(src.at(0, y), src.at(0, y) + static_cast<std::size_t>(w) * 4, GrainTaps::rowIn(pad));
            grainAcross(g, pad, w, dst.at(0, y));
        });
    } else {
        parallelRows(src.h, [&](int y) { grainDown(g, src, y, dst.at(0, y)); });
    }
}

void Ctx::prepareGrain() {
    const detail::GrainSetup g = detail::grainSetup(*params, W, H);
    std::copy(g.norm, g.norm + 3, gNorm);

    // The grain noise (full size) blurred along its rows, and the clumping
    // field (an independent noise at quarter size, blurred much wider): one
    // pass over the rows of both, each noise row in the worker's scratch,
    // then a pass down the clumping field's columns. The grain's blur down
    // its columns is left to the passes that read the grain (grainRow), so
    // the full-size field never goes out to memory and back.
    const GrainTaps across = grainTaps(g.sigmaX, g.reachX);
    grainDownTaps = grainTaps(g.sigmaY, g.reachY);
    const BlurTaps clump = blurTaps(g.clumpSigma);
    const unsigned clumpSeed = frame + detail::kClumpSeedOffset;
    grainTmp.shape(W, H);
    blurTmp.shape(qw, qh);
    clumpField.shape(qw, qh);
    shapeWide(clumpWide, W, qh, 1);
    const std::vector<Tap> wideCols = columnTaps(W, qw);
    // Each noise row comes from its own row number and the frame, so a row
    // is the same whichever others are made.
    const int first = std::clamp(grainFirst, 0, H), rows = std::clamp(grainLast, first, H) - first;
    parallelRows(rows + qh, [&](int i) {
        if (i < rows) {
            float* pad = rowScratch(GrainTaps::padTexels(W) * 4);
            noiseRow(GrainTaps::rowIn(pad), W, first + i, frame);
            grainAcross(across, pad, W, grainTmp.at(0, first + i));
        } else {
            float* pad = rowScratch(clump.padTexels(qw) * 4);
            noiseRow(clump.rowIn(pad), qw, i - rows, clumpSeed);
            blurAcross(clump, pad, qw, blurTmp.at(0, i - rows));
        }
    });
    parallelRows(qh, [&](int y) {
        blurDown(clump, blurTmp, y, clumpField.at(0, y));
        widenRow(clumpField, wideCols, 0, 1, y, clumpWide);
    });

    clumpNorm = g.clumpNorm;
    grainReady = true;
}

void Ctx::grainRow(int y, float* d) const { grainDown(grainDownTaps, grainTmp, y, d); }

void Ctx::renderGrain() {
    prepareGrain();
    grainField.shape(W, H);
    parallelRows(H, [&](int y) { grainRow(y, grainField.at(0, y)); });
}

V3 Ctx::grainDelta(float u, float v, int x, int y, V3 d, V3 base) const {
    // The grit normalisation is an integral, so each thread keeps the value
    // for the last grit it saw and recomputes only when the grit changes.
    thread_local float cachedK = -1.0f;
    thread_local float cachedN = 1.0f;
    const float k = detail::kGritGain * params->grainRough;
    if (k > 0.0f && k != cachedK) {
        cachedK = k;
        cachedN = detail::gritNorm(k);
    }
    float clump[4];
    clumpField.sample(u, v, clump);
    return grainAt(*params, gNorm, clumpNorm, grainField.at(x, y), clump[0], d, base, cachedN);
}

}  // namespace bwk
