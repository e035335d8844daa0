#include "engine/buf.h"

#include <bit>
#include <cstring>
#include <system_error>
#include <thread>

#if __has_include(<pthread.h>)
#include <pthread.h>
#define BWK_POSIX_THREADS 1
#endif

#include "engine/rowloop.h"

namespace bwk {

namespace {
std::atomic<unsigned> gThreadsOverride{0};
}  // namespace

unsigned hardwareThreads() {
    const unsigned pinned = gThreadsOverride.load(std::memory_order_relaxed);
    return pinned != 0 ? pinned : std::thread::hardware_concurrency();
}

void setHardwareThreadsForTesting(unsigned n) { gThreadsOverride.store(n, std::memory_order_relaxed); }

std::atomic<std::uint64_t>& workersStartedCounter() {
    static std::atomic<std::uint64_t> started{0};
    return started;
}

std::uint64_t workersStarted() { return workersStartedCounter().load(); }

#if defined(BWK_POSIX_THREADS)

void runWorkers(unsigned count, void (*fn)(void*), void* arg) {
    struct Start {
        void (*fn)(void*);
        void* arg;
    } start{fn, arg};
    std::vector<pthread_t> started;
    started.reserve(count);
    pthread_attr_t attr;
    int failure = pthread_attr_init(&attr);
    if (failure == 0) failure = pthread_attr_setstacksize(&attr, kWorkerStack);
    for (unsigned t = 0; t < count && failure == 0; ++t) {
        pthread_t id;
        failure = pthread_create(
            &id, &attr,
            [](void* s) -> void* {
                const Start& st = *static_cast<const Start*>(s);
                st.fn(st.arg);
                return nullptr;
            },
            &start);
        if (failure != 0) break;
        started.push_back(id);
        workersStartedCounter().fetch_add(1, std::memory_order_relaxed);
    }
    pthread_attr_destroy(&attr);
    // Workers already running finish every row before an error leaves.
    for (pthread_t id : started) pthread_join(id, nullptr);
    if (failure != 0) throw std::system_error(failure, std::generic_category(), "thread constructor failed");
}

#else

void runWorkers(unsigned count, void (*fn)(void*), void* arg) {
    std::vector<std::thread> started;
    started.reserve(count);
    try {
        for (unsigned t = 0; t < count; ++t) {
            started.emplace_back(fn, arg);
            workersStartedCounter().fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        for (auto& w : started) w.join();
        throw;
    }
    for (auto& w : started) w.join();
}

#endif

float* rowScratch(std::size_t n) {
    thread_local std::vector<float, Uninitialised<float>> scratch;
    if (scratch.size() < n) {
        scratch = {};
        scratch.resize(n);
    }
    return scratch.data();
}

int scrub(Image& img) {
    int replaced = 0;
    for (float& f : img.px) {
        // Not finite: the bits without the sign at or above those of +infinity.
        if ((std::bit_cast<std::uint32_t>(f) & 0x7fffffffu) >= 0x7f800000u) {
            f = 0.0f;
            ++replaced;
        }
    }
    return replaced;
}

namespace {

// d[i] = the sum over taps t, in ascending order, of wt[t] * tap(t)[i], for
// the n values of a row; each tap's row is one vector loop.
template <class Tap>
void weighRows(float* d, int taps, std::size_t n, Tap tap, const std::vector<float>& wt) {
    const int m = static_cast<int>(n);
    const float* q = tap(0);
    const float w0 = wt[0];
    rowLoop(m, [&](int i) __attribute__((always_inline)) { d[i] = w0 * q[i]; });
    for (int t = 1; t < taps; ++t) {
        const float* r = tap(t);
        const float wk = wt[static_cast<std::size_t>(t)];
        rowLoop(m, [&](int i) __attribute__((always_inline)) { d[i] += wk * r[i]; });
    }
}

}  // namespace

void blur(const Buf& src, Buf& dst, bool horizontal, float sigma) {
    if (sigma < 0.5f) {
        dst.w = src.w;
        dst.h = src.h;
        dst.px = src.px;
        return;
    }
    dst.shape(src.w, src.h);
    if (src.w <= 0 || src.h <= 0) return;

    // The 49 taps sit at the same fractions of a texel from every texel, so
    // each bilinear tap splits into two whole-texel weights, and the blur
    // becomes one list of whole-texel offsets (ascending) and weights.
    constexpr int kTaps = 49;  // i = -24 ... 24
    const float st = std::max(3.0f * sigma / 24.0f, 1.0f);
    const double s2 = static_cast<double>(sigma) * sigma;
    const int reach = static_cast<int>(std::floor(24.0f * st)) + 1;
    std::vector<double> dense(static_cast<std::size_t>(2 * reach + 2), 0.0);
    double total = 0.0;
    for (int t = 0; t < kTaps; ++t) {
        const float x = static_cast<float>(t - 24) * st;
        const double w = std::exp(-0.5 * static_cast<double>(x) * x / s2);
        const float fl = std::floor(x);
        const double f = static_cast<double>(x) - fl;
        const int i = static_cast<int>(fl) + reach;
        dense[static_cast<std::size_t>(i)] += w * (1.0 - f);
        dense[static_cast<std::size_t>(i) + 1] += w * f;
        total += w;
    }
    std::vector<int> off;
    std::vector<float> wt;
    for (std::size_t i = 0; i < dense.size(); ++i) {
        if (dense[i] == 0.0) continue;
        off.push_back(static_cast<int>(i) - reach);
        wt.push_back(static_cast<float>(dense[i] / total));
    }
    const int taps = static_cast<int>(off.size());
    const int lo = off.front(), hi = off.back();

    const int w = src.w, h = src.h;
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    if (horizontal) {
        parallelRows(h, [&](int y) {
            // The row with its edge texels repeated out to the reach.
            float* pad = rowScratch(static_cast<std::size_t>(w + hi - lo) * 4);
            for (int k = lo; k < w + hi; ++k) {
                const float* p = src.at(std::clamp(k, 0, w - 1), y);
                std::copy(p, p + 4, pad + static_cast<std::size_t>(k - lo) * 4);
            }
            weighRows(dst.at(0, y), taps, row, [&](int t) { return pad + static_cast<std::size_t>(off[t] - lo) * 4; }, wt);
        });
    } else {
        // Whole rows weighted tap by tap: every texel still adds its taps in
        // ascending order, and the rows stream through the cache.
        parallelRows(h, [&](int y) {
            weighRows(dst.at(0, y), taps, row, [&](int t) { return src.at(0, std::clamp(y + off[t], 0, h - 1)); }, wt);
        });
    }
}

}  // namespace bwk
