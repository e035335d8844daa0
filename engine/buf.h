// Software renderer internals: working buffers, colour values and row workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/fastmath.h"
#include "engine/image.h"

namespace bwk {

struct V3 {
    float r = 0.0f, g = 0.0f, b = 0.0f;
};

// An allocator whose elements start out unwritten: a buffer that a pass is
// about to overwrite completely is then first touched by the workers writing
// it, not zero-filled on the calling thread beforehand.
template <class T>
struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <class U>
    Uninitialised(const Uninitialised<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// RGBA float working buffer, same layout as Image.
struct Buf {
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::vector<float, Uninitialised<float>> px;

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
template <class M = LibMath>
[[gnu::always_inline]] inline float toLin(float c) {
    const float x = std::max(c, 0.0f);
    return x < 0.04045f ? x / 12.92f : M::pow((x + 0.055f) / 1.055f, 2.4f);
}
template <class M = LibMath>
[[gnu::always_inline]] inline float toSrgb(float c) {
    const float x = std::max(c, 0.0f);
    return x < 0.0031308f ? x * 12.92f : 1.055f * M::pow(x, 0.41666666f) - 0.055f;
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
