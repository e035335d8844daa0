// Software renderer internals: working buffers, colour values and row workers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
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

inline void Buf::sample(float u, float v, float out[4]) const {
    if (w <= 0 || h <= 0) {
        out[0] = out[1] = out[2] = out[3] = 0.0f;
        return;
    }
    // Beyond one texel outside the buffer every tap is an edge pixel anyway;
    // holding the position there (a NaN at -1) keeps the integer conversion
    // in range.
    auto hold = [](float t, int n) {
        t = t > -1.0f ? t : -1.0f;
        return t < static_cast<float>(n) ? t : static_cast<float>(n);
    };
    auto floorOf = [](float t) {
        const int i = static_cast<int>(t);
        return static_cast<float>(i) > t ? i - 1 : i;
    };
    const float x = hold(static_cast<float>(w) * u - 0.5f, w);
    const float y = hold(static_cast<float>(h) * v - 0.5f, h);
    const int x0 = floorOf(x);
    const int y0 = floorOf(y);
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    const int cA = std::clamp(x0, 0, w - 1);
    const int cB = std::clamp(x0 + 1, 0, w - 1);
    const int rA = std::clamp(y0, 0, h - 1);
    const int rB = std::clamp(y0 + 1, 0, h - 1);
    const float* pAA = at(cA, rA);
    const float* pBA = at(cB, rA);
    const float* pAB = at(cA, rB);
    const float* pBB = at(cB, rB);
    for (int c = 0; c < 4; ++c) {
        const float a = pAA[c] + (pBA[c] - pAA[c]) * fx;
        const float b = pAB[c] + (pBB[c] - pAB[c]) * fx;
        out[c] = a + (b - a) * fy;
    }
}

// Scratch of at least n floats for the calling thread, kept until the thread
// ends; valid until the thread's next call. For one row's worth of values.
float* rowScratch(std::size_t n);

// Hardware threads as parallelRows sees them; tests may pin it.
unsigned hardwareThreads();
void setHardwareThreadsForTesting(unsigned n);  // 0 restores the system's count

// Worker threads parallelRows has started in this process (a diagnostic count).
std::uint64_t workersStarted();
std::atomic<std::uint64_t>& workersStartedCounter();

// Calls f(i) once for every row i in [0, n). Fewer than 32 rows, or fewer than
// two hardware threads: in order on the calling thread. Otherwise
// min(n, threads) fresh workers take 4-row chunks from one atomic counter; the
// calling thread only starts and joins them.
template <class F>
void parallelRows(int n, F f) {
    const unsigned hw = hardwareThreads();
    if (n < 32 || hw < 2) {
        for (int i = 0; i < n; ++i) f(i);
        return;
    }
    const unsigned count = std::min<unsigned>(static_cast<unsigned>(n), hw);
    std::atomic<int> next{0};
    auto work = [&]() {
        for (;;) {
            const int r = next.fetch_add(4);
            if (r >= n) return;
            const int end = std::min(r + 4, n);
            for (int i = r; i < end; ++i) f(i);
        }
    };
    std::vector<std::thread> workers;
    try {
        workers.reserve(count);
        for (unsigned t = 0; t < count; ++t) {
            workers.emplace_back(work);
            workersStartedCounter().fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        // Workers already running finish every row before the error leaves.
        for (auto& w : workers) w.join();
        throw;
    }
    for (auto& w : workers) w.join();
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

}  // namespace bwk
