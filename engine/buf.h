// Software renderer internals: working buffers, colour values and row workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "engine/fastmath.h"
#include "engine/image.h"

namespace bwk {

struct V3 {
    float r = 0.0f, g = 0.0f, b = 0.0f;
};

// RGBA float working buffer, same layout as Image.
struct Buf {
    std::int32_t w = 0;
    std::int32_t h = 0;
    FrameValues px;

    // Sets the size and zero-fills.
    void reset(int width, int height) {
        shape(width, height);
        std::fill(px.begin(), px.end(), 0.0f);
    }
    // Sets the size for a pass that writes every value: what the buffer held
    // before, or nothing in particular, stays until then. Storage kept from
    // an earlier frame is reused; storage too small is let go before the new
    // one is taken, so the two are never held at once and nothing is copied.
    void shape(int width, int height) {
        w = width;
        h = height;
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
        if (n > px.capacity()) px = {};
        px.resize(n);
    }
    float* at(int x, int y) { return px.data() + (static_cast<std::size_t>(y) * w + x) * 4; }
    const float* at(int x, int y) const {
        return px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    }

    // Bilinear sample of all four channels at normalised (u, v); edges repeat.
    void sample(float u, float v, float out[4]) const;
};

// One axis of a bilinear sample: the two whole texels it reads (edges
// repeated) and the weight of the second. Along an axis the taps depend on
// the position alone, so a pass that samples the same columns on every row
// (or the same row across a whole row) works them out once: the sample it
// then takes with bilinearAt is the one Buf::sample gives.
struct Tap {
    std::int32_t a = 0, b = 0;
    float f = 0.0f;
};

// The taps at normalised position t along an axis of n > 0 texels.
[[gnu::always_inline]] inline Tap tapAt(float t, int n) {
    // Beyond one texel outside the buffer every tap is an edge pixel anyway;
    // holding the position there (a NaN at -1) keeps the integer conversion
    // in range.
    float x = static_cast<float>(n) * t - 0.5f;
    x = x > -1.0f ? x : -1.0f;
    x = x < static_cast<float>(n) ? x : static_cast<float>(n);
    const int i = static_cast<int>(x);
    const int x0 = static_cast<float>(i) > x ? i - 1 : i;  // floor
    return {std::clamp(x0, 0, n - 1), std::clamp(x0 + 1, 0, n - 1), x - static_cast<float>(x0)};
}

// The taps at where(u) on an axis of n, for the centres u = (x + 0.5) / w
// of the w pixels of a row.
template <class Where>
std::vector<Tap> columnTaps(int w, int n, Where where) {
    std::vector<Tap> t(static_cast<std::size_t>(std::max(w, 0)));
    const float fw = static_cast<float>(w);
    for (int x = 0; x < w; ++x) t[static_cast<std::size_t>(x)] = tapAt(where((static_cast<float>(x) + 0.5f) / fw), n);
    return t;
}
inline std::vector<Tap> columnTaps(int w, int n) {
    return columnTaps(w, n, [](float u) { return u; });
}

// Channel c of the bilinear sample between rows ra and rb (RGBA texels) at
// column taps col and row weight fy.
[[gnu::always_inline]] inline float bilinearAt(const float* ra, const float* rb, Tap col, float fy, int c) {
    const float pAA = ra[4 * col.a + c], pBA = ra[4 * col.b + c];
    const float pAB = rb[4 * col.a + c], pBB = rb[4 * col.b + c];
    const float a = pAA + (pBA - pAA) * col.f;
    const float b = pAB + (pBB - pAB) * col.f;
    return a + (b - a) * fy;
}

inline void Buf::sample(float u, float v, float out[4]) const {
    if (w <= 0 || h <= 0) {
        out[0] = out[1] = out[2] = out[3] = 0.0f;
        return;
    }
    const Tap col = tapAt(u, w);
    const Tap row = tapAt(v, h);
    const float* ra = at(0, row.a);
    const float* rb = at(0, row.b);
    for (int c = 0; c < 4; ++c) out[c] = bilinearAt(ra, rb, col, row.f, c);
}

// A quarter-size buffer's rows widened to the width of the frame that
// samples them: row y of src interpolated across at the column taps cols
// (columnTaps(w, src.w), w of them) in channels first .. first + count - 1,
// one plane of w values a channel, into the wide buffer, whose row y holds
// the planes one after another. Sampling the wide rows (sampleWide) gives
// the very values Buf::sample gives, with the work across a row done once
// per source row instead of once per frame row.
void shapeWide(Buf& wide, int w, int h, int count);
void widenRow(const Buf& src, const std::vector<Tap>& cols, int first, int count, int y, Buf& wide);
// The planes of the wide rows under height v (0..1 over h source rows), into
// out (count planes of w values).
void sampleWide(const Buf& wide, int w, int h, int count, float v, float* out);

// Scratch of at least n floats for the calling thread, for a row function of
// parallelRows; valid until the thread's next call. For one row's worth of
// values. A row worker keeps its scratch from pass to pass; a pass run on the
// calling thread has its own for the length of the pass (PassScratch).
float* rowScratch(std::size_t n);

// The scratch of the rows a pass runs on the calling thread, held while the
// object lives (nothing when the thread already has some).
class PassScratch {
public:
    PassScratch();
    ~PassScratch();
    PassScratch(const PassScratch&) = delete;
    PassScratch& operator=(const PassScratch&) = delete;

private:
    std::vector<float, Uninitialised<float>> own_;
};

// Hardware threads as parallelRows sees them; tests may pin it.
unsigned hardwareThreads();
void setHardwareThreadsForTesting(unsigned n);  // 0 restores the system's count

// Row workers started in this process (a diagnostic count).
std::uint64_t workersStarted();
std::atomic<std::uint64_t>& workersStartedCounter();

// Runs fn(arg) on up to count of the process's row workers and returns when
// every worker that took part has returned; fn must return only once no work
// is left for it (a worker coming later would find none). The workers are
// started when a pass first needs them (as many as it asks for), sleep
// between passes and are joined when the module is unloaded or the process
// ends; concurrent renders share them. Each worker has a stack of
// kWorkerStack bytes: the row functions keep their rows in rowScratch, not on
// the stack. A worker that cannot be started throws std::system_error
// ("thread constructor failed") before fn runs anywhere; an exception from fn
// reaches the caller once the other workers have returned.
inline constexpr std::size_t kWorkerStack = std::size_t{1} << 20;
void runWorkers(unsigned count, void (*fn)(void*), void* arg);
// True on a row worker (a pass started there runs on that worker alone).
bool onRowWorker();
// Makes every later worker start fail with error (0: start normally again).
void setWorkerStartFailureForTesting(int error);

// Calls f(i) once for every row i in [0, n). Fewer than 32 rows, fewer than
// two hardware threads, or called on a row worker: in order on the calling
// thread. Otherwise min(n, threads) row workers take 4-row chunks from one
// atomic counter; the calling thread only hands the pass over and waits.
template <class F>
void parallelRows(int n, F f) {
    const unsigned hw = hardwareThreads();
    if (n < 32 || hw < 2 || onRowWorker()) {
        const PassScratch scratch;
        for (int i = 0; i < n; ++i) f(i);
        return;
    }
    const unsigned count = std::min<unsigned>(static_cast<unsigned>(n), hw);
    std::atomic<int> next{0};
    auto work = [&]() {
        for (;;) {
            const int r = next.fetch_add(4, std::memory_order_relaxed);
            if (r >= n) return;
            const int end = std::min(r + 4, n);
            for (int i = r; i < end; ++i) f(i);
        }
    };
    runWorkers(count, [](void* w) { (*static_cast<decltype(work)*>(w))(); }, &work);
}

// sRGB transfer curves, negative input taken as 0. M: the maths (fastmath.h).
// Divisions by constants are written as products with their reciprocals
// (within a unit in the last place; a vector division costs ten products).
// Their powers take any float: toLin raises (x + 0.055) / 1.055 for x >= 0
// (or NaN) to 2.4, within powAbove's bases and exponents, and toSrgb raises
// to 1 / 2.4, within powMid's exponents.
inline constexpr float kSrgbDecodePower = 2.4f;
inline constexpr float kSrgbEncodePower = 0.41666666f;
static_assert(kSrgbDecodePower > 0.0f && kSrgbDecodePower <= fm::kPowAboveMaxExponent &&
              0.055f * (1.0f / 1.055f) >= fm::kPowAboveMinBase);
static_assert(kSrgbEncodePower > 0.0f && kSrgbEncodePower <= fm::kPowMidMaxExponent);
template <class M = LibMath>
[[gnu::always_inline]] inline float toLin(float c) {
    const float x = std::max(c, 0.0f);
    return x < 0.04045f ? x * (1.0f / 12.92f) : M::powAbove((x + 0.055f) * (1.0f / 1.055f), kSrgbDecodePower);
}
template <class M = LibMath>
[[gnu::always_inline]] inline float toSrgb(float c) {
    const float x = std::max(c, 0.0f);
    return x < 0.0031308f ? x * 12.92f : 1.055f * M::powMid(x, kSrgbEncodePower) - 0.055f;
}

// A usable LUT (size >= 2) as the lookup reads it: the grid, its points per
// axis, and per axis the domain's start and the reciprocal of its width
// (1 / (domainMax - domainMin), the value the lookup would work out for
// every pixel: a product costs a tenth of a division in a vector loop, and
// is the same for the unit domain).
struct LutGrid {
    const float* data;
    std::int32_t n;
    float lo[3];
    float perSpan[3];
};
inline LutGrid lutGrid(const Lut& lut) {
    LutGrid g{lut.data.data(), lut.size, {}, {}};
    for (int ch = 0; ch < 3; ++ch) {
        g.lo[ch] = lut.domainMin[ch];
        g.perSpan[ch] = 1.0f / (lut.domainMax[ch] - lut.domainMin[ch]);
    }
    return g;
}

// Trilinear lookup: per channel t = (c - domainMin) times 1 / (domainMax -
// domainMin) held to [0, 1] (a NaN to 0), the grid cell under t (N - 1),
// then lerps along red, green and blue. Branch-free, with whole-number
// indices, so that a row of lookups is one vector loop (gathers) that gives
// the bits of the scalar lookup. Index: int where lutIntIndex(g), which
// makes the gathers twice as wide, else std::int64_t.
inline bool lutIntIndex(const LutGrid& g) {
    return 3 * static_cast<std::int64_t>(g.n) * g.n * g.n <= std::numeric_limits<std::int32_t>::max();
}
template <class Index = std::int64_t>
[[gnu::always_inline]] inline V3 lutSample(const LutGrid& g, V3 c) {
    const Index N = g.n;
    const float in[3] = {c.r, c.g, c.b};
    Index i0[3], step[3];
    float f[3];
    const Index stride[3] = {3, 3 * N, 3 * N * N};
    for (int ch = 0; ch < 3; ++ch) {
        float t = (in[ch] - g.lo[ch]) * g.perSpan[ch];
        t = t > 0.0f ? std::min(t, 1.0f) : 0.0f;  // a NaN lands at the domain's start
        const float p = t * static_cast<float>(N - 1);
        i0[ch] = std::min(static_cast<Index>(static_cast<int>(p)), N - 1);  // p >= 0: truncation is the floor
        step[ch] = i0[ch] + 1 < N ? stride[ch] : 0;     // to the next point, none at the last
        f[ch] = p - static_cast<float>(i0[ch]);
    }
    const Index base = 3 * ((i0[2] * N + i0[1]) * N + i0[0]);
    const float* d = g.data;
    auto lerp = [](float a, float b, float t) __attribute__((always_inline)) { return a + (b - a) * t; };
    float o[3];
    for (int k = 0; k < 3; ++k) {
        // The eight corners: red steps by step[0], green by step[1], blue by step[2].
        const Index e000 = base + k, e100 = e000 + step[0];
        const Index e010 = e000 + step[1], e110 = e100 + step[1];
        const Index e001 = e000 + step[2], e101 = e100 + step[2];
        const Index e011 = e010 + step[2], e111 = e110 + step[2];
        const float c00 = lerp(d[e000], d[e100], f[0]);
        const float c10 = lerp(d[e010], d[e110], f[0]);
        const float c01 = lerp(d[e001], d[e101], f[0]);
        const float c11 = lerp(d[e011], d[e111], f[0]);
        const float c0 = lerp(c00, c10, f[1]);
        const float c1 = lerp(c01, c11, f[1]);
        o[k] = lerp(c0, c1, f[2]);
    }
    return {o[0], o[1], o[2]};
}

// Trilinear lookup in a usable LUT (size >= 2).
V3 lutLookup(const Lut& lut, V3 c);

// Separable Gaussian blur along rows (horizontal) or columns; 49 taps spread
// with the sigma, copy below sigma 0.5. dst takes src's size.
void blur(const Buf& src, Buf& dst, bool horizontal, float sigma);

// The same blur a row at a time, for passes that make or use the row in the
// same step: the taps as whole-texel offsets (ascending) and weights, worked
// out once per blur and shared read-only by the workers.
struct BlurTaps {
    std::vector<int> off;
    std::vector<float> wt;
    int lead = 0, trail = 0;  // texels the taps reach before and after a texel

    bool copy() const { return off.empty(); }  // sigma below 0.5
    // Room for a row of w texels with its padding, and where the row goes in it.
    std::size_t padTexels(int w) const { return static_cast<std::size_t>(w) + lead + trail; }
    float* rowIn(float* pad) const { return pad + static_cast<std::size_t>(lead) * 4; }
};
BlurTaps blurTaps(float sigma);
// Blurs along itself the row of w texels the caller wrote at rowIn(pad)
// (pad: padTexels(w) texels), into d.
void blurAcross(const BlurTaps& b, float* pad, int w, float* d);
// Row y of src blurred along the columns, into d.
void blurDown(const BlurTaps& b, const Buf& src, int y, float* d);

}  // namespace bwk
