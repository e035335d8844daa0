#include "engine/buf.h"

#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if __has_include(<pthread.h>)
#include <pthread.h>
#define BWK_POSIX_THREADS 1
#endif

#include "engine/rowloop.h"
#include "engine/weigh.h"

namespace bwk {

namespace {
std::atomic<unsigned> gThreadsOverride{0};
std::atomic<int> gStartFailure{0};
// The thread's row scratch: a pool worker's own, or the one of the pass the
// calling thread runs itself (PassScratch). Plain pointers: a thread_local
// with a destructor would keep the module loaded after dlclose until the
// thread ends.
thread_local std::vector<float, Uninitialised<float>>* tScratch = nullptr;
thread_local bool tOnWorker = false;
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

namespace {

// The process's row workers: started when a pass first needs them, as many
// as the passes ask for (hardwareThreads(), so the machine's size), kept
// asleep between passes and joined when the module is unloaded or the
// process ends. Passes from several renders at once queue their jobs; a
// worker takes a place in the oldest job that still has one.
class RowPool {
public:
    ~RowPool() {
        std::vector<Thread> threads;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
            threads.swap(threads_);
        }
        wake_.notify_all();
        for (Thread& t : threads) join(t);
    }

    // Runs fn(arg) on up to count workers and returns when every one that
    // took a place has returned.
    void run(unsigned count, void (*fn)(void*), void* arg) {
        Job job{fn, arg, count, 0, 0, false, nullptr};
        {
            std::unique_lock lock(mutex_);
            grow(count);  // throws before any row ran
            queue_.push_back(&job);
        }
        wake_.notify_all();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return job.closed && job.finished == job.taken; });
        if (job.failure) std::rethrow_exception(job.failure);
    }

    static RowPool& instance() {
        static RowPool pool;
        return pool;
    }

#if defined(BWK_POSIX_THREADS)
    RowPool() {
        // A child of fork has none of the workers: it forgets them and starts
        // its own when it renders. The lock is held across the fork, so the
        // child finds the pool in a consistent state.
        pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] {
                           RowPool& p = instance();
                           p.threads_.clear();
                           p.queue_.clear();
                           // Waiters of the parent's threads do not exist here.
                           new (&p.wake_) std::condition_variable;
                           new (&p.done_) std::condition_variable;
                           p.mutex_.unlock();
                       });
    }
#else
    RowPool() = default;
#endif

private:
    struct Job {
        void (*fn)(void*);
        void* arg;
        unsigned places;
        unsigned taken = 0;
        unsigned finished = 0;
        bool closed = false;  // every row is claimed: no more places handed out
        std::exception_ptr failure;
    };

#if defined(BWK_POSIX_THREADS)
    using Thread = pthread_t;
    static int start(Thread& t, RowPool* pool) {
        if (const int forced = gStartFailure.load(std::memory_order_relaxed)) return forced;
        pthread_attr_t attr;
        int failure = pthread_attr_init(&attr);
        if (failure == 0) failure = pthread_attr_setstacksize(&attr, kWorkerStack);
        if (failure == 0)
            failure = pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                    static_cast<RowPool*>(p)->serve();
                    return nullptr;
                },
                pool);
        pthread_attr_destroy(&attr);
        return failure;
    }
    static void join(Thread& t) { pthread_join(t, nullptr); }
#else
    using Thread = std::thread;
    static int start(Thread& t, RowPool* pool) {
        if (const int forced = gStartFailure.load(std::memory_order_relaxed)) return forced;
        try {
            t = std::thread([pool] { pool->serve(); });
        } catch (const std::system_error& e) {
            return e.code().value() != 0 ? e.code().value() : EAGAIN;
        }
        return 0;
    }
    static void join(Thread& t) { t.join(); }
#endif

    // With the lock held: at least count workers.
    void grow(unsigned count) {
        while (threads_.size() < count) {
            Thread t;
            const int failure = start(t, this);
            if (failure != 0) throw std::system_error(failure, std::generic_category(), "thread constructor failed");
            threads_.push_back(t);
            workersStartedCounter().fetch_add(1, std::memory_order_relaxed);
        }
    }

    void serve() {
        // The worker's row scratch lives here, not in a thread_local with a
        // destructor, which would keep the module loaded past dlclose.
        std::vector<float, Uninitialised<float>> scratch;
        tScratch = &scratch;
        tOnWorker = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) break;
            Job* job = queue_.front();
            if (++job->taken == job->places) queue_.pop_front();
            lock.unlock();
            std::exception_ptr failure;
            try {
                job->fn(job->arg);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            // fn returns once no row is left to claim: places not yet taken
            // would find nothing to do.
            if (!job->closed) {
                job->closed = true;
                if (job->taken < job->places) queue_.erase(std::find(queue_.begin(), queue_.end(), job));
            }
            if (failure && !job->failure) job->failure = failure;
            if (++job->finished == job->taken) done_.notify_all();
        }
        tScratch = nullptr;
        tOnWorker = false;
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Job*> queue_;
    std::vector<Thread> threads_;
    bool stopping_ = false;
};

}  // namespace

void runWorkers(unsigned count, void (*fn)(void*), void* arg) { RowPool::instance().run(count, fn, arg); }

bool onRowWorker() { return tOnWorker; }

void setWorkerStartFailureForTesting(int error) { gStartFailure.store(error, std::memory_order_relaxed); }

void shapeWide(Buf& wide, int w, int h, int count) {
    // A Buf row holds 4 w values: the planes take (count w + 3) / 4 texels.
    const std::int64_t values = static_cast<std::int64_t>(w) * count;
    wide.shape(static_cast<int>((values + 3) / 4), h);
}

void widenRow(const Buf& src, const std::vector<Tap>& cols, int first, int count, int y, Buf& wide) {
    const int w = static_cast<int>(cols.size());
    const float* __restrict r = src.at(0, y);
    const Tap* __restrict t = cols.data();
    float* const row = wide.at(0, y);
    for (int c = 0; c < count; ++c) {
        float* __restrict plane = row + static_cast<std::size_t>(c) * w;
        const int ch = first + c;
        rowLoop(w, [&](int x) __attribute__((always_inline)) {
            const float pA = r[4 * t[x].a + ch], pB = r[4 * t[x].b + ch];
            plane[x] = pA + (pB - pA) * t[x].f;
        });
    }
}

void sampleWide(const Buf& wide, int w, int h, int count, float v, float* out) {
    const Tap row = tapAt(v, h);
    const std::size_t n = static_cast<std::size_t>(w) * count;
    const float* __restrict a = wide.at(0, row.a);
    const float* __restrict b = wide.at(0, row.b);
    float* __restrict o = out;
    const float fy = row.f;
    rowLoop(static_cast<int>(n), [&](int i) __attribute__((always_inline)) { o[i] = a[i] + (b[i] - a[i]) * fy; });
}

float* rowScratch(std::size_t n) {
    std::vector<float, Uninitialised<float>>* scratch = tScratch;
    if (scratch == nullptr) {
        // Outside a pass (no row function does this): kept until the thread ends.
        thread_local std::vector<float, Uninitialised<float>> loose;
        scratch = &loose;
    }
    if (scratch->size() < n) {
        *scratch = {};
        scratch->resize(n);
    }
    return scratch->data();
}

PassScratch::PassScratch() {
    if (tScratch == nullptr) tScratch = &own_;
}

PassScratch::~PassScratch() {
    if (tScratch == &own_) tScratch = nullptr;
}

int scrub(Image& img) {
    int replaced = 0;
    for (float& f : img.px) {
        const float kept = finiteOrZero(f);
        replaced += std::bit_cast<std::uint32_t>(kept) != std::bit_cast<std::uint32_t>(f);
        f = kept;
    }
    return replaced;
}

namespace {

// d = the sum over taps t, in ascending order, of wt[t] * tap(t), for the
// w RGBA texels of a row.
template <class Tap>
void weighRows(float* d, int taps, int w, Tap tap, const std::vector<float>& wt) {
    weighTaps<Weighing::plain>(w, d, taps, tap, [&](int t, float* four) {
        std::fill(four, four + 4, wt[static_cast<std::size_t>(t)]);
    });
}

}  // namespace

BlurTaps blurTaps(float sigma) {
    BlurTaps b;
    if (sigma < 0.5f) return b;  // a copy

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
    for (std::size_t i = 0; i < dense.size(); ++i) {
        if (dense[i] == 0.0) continue;
        b.off.push_back(static_cast<int>(i) - reach);
        b.wt.push_back(static_cast<float>(dense[i] / total));
    }
    // The taps are symmetric about the texel itself.
    b.lead = -b.off.front();
    b.trail = b.off.back();
    return b;
}

void blurAcross(const BlurTaps& b, float* pad, int w, float* d) {
    float* row = b.rowIn(pad);
    const std::size_t n = static_cast<std::size_t>(w) * 4;
    if (b.copy()) {
        std::copy(row, row + n, d);
        return;
    }
    // The row's edge texels repeated out to the reach on both sides.
    for (int k = 0; k < b.lead; ++k) std::copy(row, row + 4, pad + static_cast<std::size_t>(k) * 4);
    const float* last = row + n - 4;
    for (int k = 0; k < b.trail; ++k) std::copy(last, last + 4, row + n + static_cast<std::size_t>(k) * 4);
    weighRows(d, static_cast<int>(b.off.size()), w,
              [&](int t) { return pad + static_cast<std::size_t>(b.off[static_cast<std::size_t>(t)] + b.lead) * 4; },
              b.wt);
}

void blurDown(const BlurTaps& b, const Buf& src, int y, float* d) {
    const std::size_t n = static_cast<std::size_t>(src.w) * 4;
    if (b.copy()) {
        std::copy(src.at(0, y), src.at(0, y) + n, d);
        return;
    }
    // Whole rows weighted tap by tap: every texel still adds its taps in
    // ascending order, and the rows stream through the cache.
    weighRows(d, static_cast<int>(b.off.size()), src.w,
              [&](int t) { return src.at(0, std::clamp(y + b.off[static_cast<std::size_t>(t)], 0, src.h - 1)); },
              b.wt);
}

void blur(const Buf& src, Buf& dst, bool horizontal, float sigma) {
    const BlurTaps b = blurTaps(sigma);
    dst.shape(src.w, src.h);
    if (src.w <= 0 || src.h <= 0) return;
    if (horizontal) {
        parallelRows(src.h, [&](int y) {
            float* pad = rowScratch(b.padTexels(src.w) * 4);
            std::copy(src.at(0, y), src.at(0, y) + static_cast<std::size_t>(src.w) * 4, b.rowIn(pad));
            blurAcross(b, pad, src.w, dst.at(0, y));
        });
    } else {
        parallelRows(src.h, [&](int y) { blurDown(b, src, y, dst.at(0, y)); });
    }
}

}  // namespace bwk
